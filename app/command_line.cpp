/*
 * Turns the arguments and the environment into an exit status, or -1, which main takes as leave to
 * go on. AnswerCommandLine walks the words in order, ends help and version through Flushed, and
 * passes over Qt's options by name. RefuseWithoutDisplay shares OptionName to spot a platform
 * option before it looks at the environment. Neither changes argv, so Qt still finds its options
 * there.
 */
#include "app/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reflash_version.h"

namespace {

// Qt's own options, which QApplication takes out of the command line; the
// first ones take a value as the next word (or after "=").
constexpr const char* kQtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
    "qwindowtitle", "session", "display", "geometry", "style", "stylesheet", "qmljsdebugger",
};
// These stand alone, so the word after one of them is examined as an argument in its own right.
constexpr const char* kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The option's name without its dashes and value: "platform" of "--platform=xcb".
std::string OptionName(const char* arg)
{
    // The argument must begin with a dash. One or two dashes are dropped, so "-style" and
    // "--style" both give "style".
    std::string name = arg + (arg[1] == '-' ? 2 : 1);
    // Without an "=", find returns npos and substr keeps the whole name.
    return name.substr(0, name.find('='));
}

bool Among(const std::string& name, const auto& names)
{
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// Standard output flushed: 0, or 1 with a line on standard error.
int Flushed(const char* pszProgram)
{
    // The stream's error flag also catches an earlier write that failed, even when this last flush
    // succeeds.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    // errno may be 0 when only the error flag was set; EIO then gives the message a real error
    // text.
    std::fprintf(stderr, "%s: standard output: %s\n", pszProgram, std::strerror(errno != 0 ? errno : EIO));
    return 1;
}

}  // namespace

// The first word that settles the matter wins: a wrong option before --help returns 2 and no help
// is printed.
int AnswerCommandLine(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "reflash";
    if (const char* slash = std::strrchr(program, '/'))
        program = slash + 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const std::string word = arg;
        if (word == "-h" || word == "--help") {
            std::printf(
                "Usage: %s [Qt options]\n"
                "\n"
                "Updates the application software of the " REFLASH_DEVICE " to version " REFLASH_VERSION
                " over MIDI,\n"
                "in a window: pick the port the device is connected to and press Update.\n"
                "To update from a terminal, or without a display, use reflash-send (see reflash-send --help).\n"
                "\n"
                "  -h, --help     print this help and exit\n"
                "  -v, --version  print the version and exit\n"
                "\n"
                "Qt's own options, such as -platform NAME, -style NAME and -display DISPLAY, are taken too.\n",
                program);
            return Flushed(program);
        }
        if (word == "-v" || word == "--version") {
            std::printf("%s %s\n", program, REFLASH_VERSION);
            return Flushed(program);
        }
        // A lone "-" is not an option and ends up below as an unexpected argument.
        if (word.size() > 1 && word[0] == '-') {
            const std::string name = OptionName(arg);
            if (Among(name, kQtOptionsWithValue)) {
                // "-platform xcb" skips two words, "-platform=xcb" only one. If the value is
                // missing at the end, i passes argc and the loop simply ends.
                if (word.find('=') == std::string::npos)
                    ++i;  // its value
                continue;
            }
            if (Among(name, kQtFlags))
                continue;
        }
        std::fprintf(stderr,
                     word.size() > 1 && word[0] == '-' ? "%s: unknown option %s\n" : "%s: unexpected argument %s\n",
                     program, arg);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
        return 2;
    }
    return -1;
}

int RefuseWithoutDisplay(int argc, char** argv)
{
    const char* pszProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "reflash";
    // A platform named on the command line needs no display of ours to check.
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && argv[i][0] == '-' && OptionName(argv[i]) == "platform")
            return -1;
    // A variable that is set but empty counts as unset.
    auto unset = [](const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr || *value == '\0';
    };
    // Any one of the three is enough to go on; whether the display can be reached is not tested
    // here.
    if (!unset("DISPLAY") || !unset("WAYLAND_DISPLAY") || !unset("QT_QPA_PLATFORM"))
        return -1;
    std::fprintf(stderr,
                 "%s: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); to update from a terminal use "
                 "reflash-send (see reflash-send --help), or start it under a virtual X server: xvfb-run -a %s\n",
                 pszProgram, pszProgram);
    return 1;
}
