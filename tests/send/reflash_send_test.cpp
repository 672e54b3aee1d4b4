// reflash-send as a user runs it: the real program in a process of its own,
// its command line and its answers to bad files, and whole transfers to
// receivers on a JACK server of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reflash_version.h"
#include "tests/support/builtin_image.h"
#include "tests/support/files.h"
#include "tests/support/small_tmpfs.h"

#ifdef REFLASH_SEND_JACK
#include "jack_server.h"
#include "recorder.h"
#include "tests/support/wait_for_bytes.h"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::BuiltInImage;
using testsupport::WriteFile;
namespace fs = std::filesystem;

// Generous for a loaded two-core machine; the program itself answers bad
// input at once.
constexpr auto kPrompt = 5s;

std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    return testsupport::ReadFile<std::vector<std::uint8_t>>(path);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Where a Sender's standard streams go, besides pipes of the test's.
struct Streams {
    bool terminal = false;       // standard output is a pseudo-terminal...
    unsigned short columns = 0;  // ...this wide (0: it tells no size)
    std::string outPath;         // standard output opened for writing here instead ("/dev/full")
    std::string errPath;         // standard error likewise
    std::optional<std::string> input;  // standard input: a pipe carrying these bytes (else /dev/null)
};

// reflash-send in a process of its own, its output collected. With
// `terminal`, its standard output is a pseudo-terminal.
class Sender {
public:
    explicit Sender(const std::vector<std::string>& args, bool terminal = false)
        : Sender(args, Streams{terminal, 0, {}, {}, {}})
    {
    }
    Sender(const std::vector<std::string>& args, const Streams& streams)
    {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        int in[2] = {-1, -1};
        if (streams.terminal) {
            struct winsize size{};
            size.ws_col = streams.columns;
            size.ws_row = streams.columns != 0 ? 24 : 0;
            if (openpty(&out[0], &out[1], nullptr, nullptr, &size) != 0)
                throw std::runtime_error("openpty");
            m_terminal = out[0];
        } else if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        if (streams.input && pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (streams.input)
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!streams.outPath.empty())
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.outPath.c_str(), O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (!streams.errPath.empty())
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.errPath.c_str(), O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> all{REFLASH_SEND_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, REFLASH_SEND_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        if (streams.input) {
            close(in[0]);
            m_inWriter = std::thread([fd = in[1], bytes = *streams.input] {
                // A reader that stops early makes write fail, not the test end.
                sigset_t pipeSignal;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0 && errno != EINTR)
                        break;
                    if (n > 0)
                        done += static_cast<std::size_t>(n);
                }
                close(fd);
            });
        }
        if (rc != 0)
            throw std::runtime_error("posix_spawn");
        m_outReader = std::thread([this, fd = out[0]] { Drain(fd, m_out); });
        m_errReader = std::thread([this, fd = err[0]] { Drain(fd, m_err); });
    }
    ~Sender()
    {
        if (!m_status) {
            kill(m_pid, SIGKILL);
            Wait(10s);
        }
        if (m_outReader.joinable())
            m_outReader.join();
        if (m_errReader.joinable())
            m_errReader.join();
        if (m_inWriter.joinable())
            m_inWriter.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void Signal(int signal) { kill(m_pid, signal); }
    // The terminal changes its width, as a window that is resized does.
    void Resize(unsigned short columns)
    {
        struct winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        ioctl(m_terminal, TIOCSWINSZ, &size);
        kill(m_pid, SIGWINCH);
    }

    // The exit status (128 + N after signal N), or none if still running
    // after `limit`. Once it has ended, its whole output is in Out and Err.
    std::optional<int> Wait(std::chrono::milliseconds limit)
    {
        const auto until = Clock::now() + limit;
        while (!m_status) {
            int raw = 0;
            const pid_t done = waitpid(m_pid, &raw, WNOHANG);
            if (done == m_pid) {
                m_endedAt = Clock::now();
                m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                m_outReader.join();
                m_errReader.join();
                break;
            }
            if (Clock::now() >= until)
                break;
            std::this_thread::sleep_for(5ms);
        }
        return m_status;
    }
    Clock::time_point EndedAt() const { return m_endedAt; }
    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }

private:
    static void Drain(int fd, std::string& into)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)  // a pseudo-terminal ends with EIO
                break;
            into.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    }

    pid_t m_pid = -1;
    int m_terminal = -1;
    std::thread m_inWriter;
    std::thread m_outReader;
    std::thread m_errReader;
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;
    Clock::time_point m_endedAt;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result RunSender(const std::vector<std::string>& args, const Streams& streams = {})
{
    Sender sender(args, streams);
    const std::optional<int> status = sender.Wait(kPrompt);
    if (!status)
        return {-1, sender.Out(), "still running after 5 s"};
    return {*status, sender.Out(), sender.Err()};
}

using testsupport::TempDir;

// What reflash-send says of the machine's MIDI systems when none lists a
// port: these tests reach no JACK server.
const std::string kNoSystem = ::access("/dev/snd/seq", F_OK) == 0
    ? "the ALSA sequencer lists none, and no JACK server with a MIDI input answered"
    : "there is no ALSA sequencer (/dev/snd/seq) and no JACK server with a MIDI input answered";

// No MIDI system of the machine is in reach of these: a JACK server by a
// name nobody runs.
class ReflashSendCommandLine : public testing::Test {
protected:
    void SetUp() override { setenv("JACK_DEFAULT_SERVER", ("reflash-none-" + std::to_string(getpid())).c_str(), 1); }
};

TEST_F(ReflashSendCommandLine, HelpVersionAndWrongCommandLines)
{
    const Result help = RunSender({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* part : {"--image FILE", "--list", "--write-image FILE", "--version", "PORT", "Exit status", "\n  0 ",
                             "\n  1 ", "\n  2 ", "\n  130 "})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from:\n" << help.out;

    const Result version = RunSender({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "reflash-send " REFLASH_VERSION "\n");

    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--bogus"},
        {"--image"},
        {"--write-image"},
        {"--image="},
        {"--image", "a.syx"},
        {"port one", "port two"},
        {"--list", "0"},
        {"--list", "--write-image", "x.syx"},
        {"--write-image", "x.syx", "0"},
        {"--image", "a.syx", "--image", "b.syx", "0"},
    };
    for (const auto& args : wrong) {
        std::string shown;
        for (const std::string& a : args)
            shown += " '" + a + "'";
        const Result r = RunSender(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        const std::vector<std::string> lines = Lines(r.err);
        ASSERT_FALSE(lines.empty()) << shown;
        EXPECT_TRUE(lines[0].starts_with("reflash-send: ")) << shown << ": " << r.err;
        EXPECT_EQ(lines.back(), "Try 'reflash-send --help' for more information.") << shown;
    }
}

// Options as on any GNU tool: short forms, abbreviations, options after
// the port, "--" before a port that starts with "-".
TEST_F(ReflashSendCommandLine, ShortFormsAndAbbreviationsAsOnAnyGnuTool)
{
    const std::string version = "reflash-send " REFLASH_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole standard output; "HELP" for the help text
        std::string err;  // the first line of standard error
    };
    const Case cases[] = {
        {{"-V"}, 0, version, ""},
        {{"--vers"}, 0, version, ""},
        {{"-h"}, 0, "HELP", ""},
        {{"--he"}, 0, "HELP", ""},
        // No MIDI system in reach: no port to list, and standard error says why.
        {{"-l"}, 0, "", "reflash-send: no MIDI output ports: " + kNoSystem},
        {{"--li"}, 0, "", "reflash-send: no MIDI output ports: " + kNoSystem},
        {{"--write-im"}, 2, "", "reflash-send: option --write-im needs a file name"},
        {{"--help=yes"}, 2, "", "reflash-send: option --help takes no value"},
        {{"--i", "5"}, 2, "", "reflash-send: option --i is ambiguous: --interval, --image"},
        {{"-i"}, 2, "", "reflash-send: option -i needs a number of milliseconds"},
        {{"-i", "10", "--list"}, 2, "", "reflash-send: --interval goes with sending to a PORT only"},
        {{"-x"}, 2, "", "reflash-send: unknown option -x"},
        {{"-lx"}, 2, "", "reflash-send: unknown option -x"},
        {{"--bogus=1"}, 2, "", "reflash-send: unknown option --bogus"},
        {{"--", "--list"}, 1, "", "reflash-send: no MIDI output port \"--list\": no MIDI output ports at all: " + kNoSystem},
        {{"nowhere", "--image", "-"}, 1, "", "reflash-send: standard input: is empty"},
    };
    const std::string help = RunSender({"--help"}).out;
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " '" + a + "'";
        const Result r = RunSender(c.args);
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        EXPECT_EQ(r.out, c.out == "HELP" ? help : c.out) << shown;
        EXPECT_EQ(Lines(r.err).empty() ? "" : Lines(r.err)[0], c.err) << shown;
    }
    EXPECT_NE(help.find("-l, --list"), std::string::npos) << help;
    EXPECT_NE(help.find("-V, --version"), std::string::npos) << help;
}

// "-" and /dev/stdin read the image from a pipe, bounded as a file is.
TEST_F(ReflashSendCommandLine, AnImageFromStandardInputIsReadAndCheckedAsAFileIs)
{
    const std::vector<std::uint8_t> image = BuiltInImage();
    const std::string bytes(image.begin(), image.end());
    struct Case {
        std::string name;
        std::string input;
        std::string err;
    };
    const std::string notFound = "reflash-send: no MIDI output port \"nowhere\": no MIDI output ports at all: " + kNoSystem + "\n";
    const Case cases[] = {
        {"-", bytes, notFound},  // accepted: the port is looked for
        {"/dev/stdin", bytes, notFound},
        {"-", "", "reflash-send: standard input: is empty\n"},
        {"-", "F0 00 F7\n", "reflash-send: standard input: is not a file of SysEx messages: byte 0x46 at offset 0 "
                            "where a message (F0) should begin\n"},
        {"-", std::string(3 * 1024 * 1024, '\0'),
         "reflash-send: standard input: is larger than 1 MiB (the built-in image is 27,428 bytes)\n"},
    };
    for (const Case& c : cases) {
        Streams streams;
        streams.input = c.input;
        const Result r = RunSender({"--image", c.name, "nowhere"}, streams);
        EXPECT_EQ(r.status, 1) << c.name << " " << c.input.size();
        EXPECT_EQ(r.err, c.err) << c.name << " " << c.input.size();
    }
}

// Standard output that cannot be written: exit status 1 and a line on
// standard error, where one can still be written.
TEST_F(ReflashSendCommandLine, AFullStandardOutputIsAFailureAndSaysSo)
{
    const std::string full = "reflash-send: standard output: No space left on device\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"--write-image", "-"}}) {
        Streams streams;
        streams.outPath = "/dev/full";
        const Result r = RunSender(args, streams);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, full) << args[0];
        // Standard error full as well: still a failure, with nothing to say it.
        streams.errPath = "/dev/full";
        EXPECT_EQ(RunSender(args, streams).status, 1) << args[0];
    }
    // A wrong command line stays one, also with nowhere to say so.
    Streams streams;
    streams.errPath = "/dev/full";
    EXPECT_EQ(RunSender({"--bogus"}, streams).status, 2);
}

TEST_F(ReflashSendCommandLine, AFileThatIsNoImageIsRefusedAtOnceWithOneLine)
{
    TempDir dir;
    const fs::path empty = dir / "empty.syx";
    WriteFile(empty, "");
    const fs::path big = dir / "big.syx";
    {
        // Well-formed SysEx messages, 2 MiB of them: the size alone refuses it.
        std::string message = "\xF0" + std::string(1022, '\x01') + "\xF7";
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 2048; ++i)
            out << message;
    }
    const fs::path text = dir / "notes.txt";
    WriteFile(text, "F0 00 01 F7\n");
    const fs::path open = dir / "open.syx";
    WriteFile(open, std::string("\xF0\x00\x01\xF7\xF0\x02\x03", 7));
    const fs::path status = dir / "status.syx";
    WriteFile(status, std::string("\xF0\x00\x90\x40\xF7", 5));
    const fs::path between = dir / "between.syx";
    WriteFile(between, std::string("\xF0\x00\xF7\x05\xF0\x01\xF7", 7));
    const fs::path fifo = dir / "fifo.syx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socketPath = dir / "socket.syx";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {empty, "is empty"},
        {(dir / "").string(), "is a directory"},
        {"/dev/zero", "is a device"},
        {"/dev/null", "is a device"},
        {fifo, "is a named pipe"},
        {socketPath, "is a socket"},
        {big, "is larger than 1 MiB"},
        {text, "not a file of SysEx messages: byte 0x46 at offset 0"},
        {open, "the message at offset 4 has no end (F7)"},
        {status, "byte 0x90 at offset 2"},
        {between, "byte 0x05 at offset 3"},
        {dir / "missing.syx", "No such file or directory"},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        const Result r = RunSender({"--image", c.path, "0"});
        const auto took = Clock::now() - started;
        EXPECT_EQ(r.status, 1) << c.path << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_TRUE(r.err.starts_with("reflash-send: " + c.path + ": ")) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << c.path << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.path << ": " << r.err;
        EXPECT_LT(took, kPrompt) << c.path;
    }
    close(sock);
}

TEST_F(ReflashSendCommandLine, WriteImageWritesTheBuiltInImageAndNeverThroughALink)
{
    TempDir dir;
    const std::vector<std::uint8_t> image = BuiltInImage();
    ASSERT_EQ(image.size(), 27428u);

    // A new file, then the same name again: an existing file is replaced.
    const fs::path out = dir / "kv51.syx";
    for (int round = 0; round < 2; ++round) {
        if (round == 1)
            WriteFile(out, std::string(40000, 'x'));
        const Result r = RunSender({"--write-image", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadBytes(out), image) << "round " << round;
    }
    // What it wrote is accepted as an image.
    EXPECT_EQ(RunSender({"--image", out, "no such port"}).err,
              "reflash-send: no MIDI output port \"no such port\": no MIDI output ports at all: " + kNoSystem + "\n");

    // Links, also dangling ones, and other kinds of file are left alone.
    const fs::path target = dir / "target.txt";
    WriteFile(target, "the user's own file");
    const fs::path link = dir / "link.syx";
    fs::create_symlink(target, link);
    const fs::path dangling = dir / "dangling.syx";
    const fs::path nowhere = dir / "nowhere.txt";
    fs::create_symlink(nowhere, dangling);
    const fs::path fifo = dir / "fifo.syx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* says;
    };
    for (const Case& c : {Case{link, "is a symbolic link; not written"}, Case{dangling, "is a symbolic link; not written"},
                          Case{fifo, "is a named pipe"}, Case{dir / "", "is a directory"},
                          Case{dir / "no-such-dir/x.syx", "No such file or directory"}}) {
        const Result r = RunSender({"--write-image", c.path});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.path << ": " << r.err;
    }
    EXPECT_EQ(ReadBytes(target), std::vector<std::uint8_t>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'o', 'w',
                                                            'n', ' ', 'f', 'i', 'l', 'e'}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
}

// --write-image - writes the image to standard output and nothing else,
// and creates no file named "-".
TEST_F(ReflashSendCommandLine, WriteImageToStandardOutput)
{
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir / "");
    const Result r = RunSender({"--write-image", "-"});
    fs::current_path(before);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::uint8_t> image = BuiltInImage();
    EXPECT_EQ(r.out, std::string(image.begin(), image.end()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "-")));
}

// The image is written whole or not at all: on a disk that fills up the old
// file stays as it was (or no file appears), and a name that is a hard link
// to another file is replaced, that file left alone.
TEST_F(ReflashSendCommandLine, WriteImageLeavesTheOldFileOnAFullDiskAndNeverWritesThroughAHardLink)
{
    const std::vector<std::uint8_t> image = BuiltInImage();
    const std::optional<std::string> problems = testsupport::InSmallTmpfs(64, [&](const fs::path& root) {
        std::string found;
        const std::string old = "an earlier image, not to be cut";
        for (const bool earlier : {true, false}) {
            const fs::path out = root / "kv51.syx";
            fs::remove(out);
            fs::remove(root / "filler");
            if (earlier)
                WriteFile(out, old);
            testsupport::FillUp(root / "filler");
            // Room for two thirds of the image.
            fs::resize_file(root / "filler", fs::file_size(root / "filler") - 16 * 1024);
            const Result r = RunSender({"--write-image", out.string()});
            const std::string label = earlier ? "over an earlier file: " : "a new file: ";
            if (r.status != 1 || r.err != "reflash-send: " + out.string() + ": No space left on device\n")
                found += label + "status " + std::to_string(r.status) + ", " + r.err + "\n";
            if (earlier ? ReadBytes(out) != std::vector<std::uint8_t>(old.begin(), old.end())
                        : fs::exists(fs::symlink_status(out)))
                found += label + "kv51.syx holds " + std::to_string(ReadBytes(out).size()) + " bytes\n";
            const auto entries = std::distance(fs::directory_iterator(root), fs::directory_iterator());
            if (entries != (earlier ? 2 : 1))
                found += label + std::to_string(entries) + " entries in the folder, not " + (earlier ? "2" : "1") + "\n";
        }
        return found;
    });
    if (!problems)
        std::printf("the full disk not tried: no tmpfs of the test's own here (needs root)\n");
    else
        EXPECT_EQ(*problems, "");

    TempDir dir;
    const std::string mine = "the user's own file, not to be written through";
    WriteFile(dir / "mine.syx", mine);
    fs::create_hard_link(dir / "mine.syx", dir / "kv51.syx");
    const Result r = RunSender({"--write-image", (dir / "kv51.syx").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(dir / "kv51.syx"), image);
    EXPECT_EQ(ReadBytes(dir / "mine.syx"), std::vector<std::uint8_t>(mine.begin(), mine.end()));
}

// The language variables for the senders started meanwhile; the old values
// come back at the end.
class Language {
public:
    explicit Language(const std::vector<std::pair<const char*, const char*>>& values)
    {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LOCPATH"}) {
            const char* old = std::getenv(name);
            m_old.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values)
            setenv(name, value, 1);
    }
    ~Language()
    {
        for (const auto& [name, value] : m_old)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_old;
};

// The help and the messages in German where the user asks for German by
// gettext's rules, under a German locale as a German desktop has it
// installed (made here with localedef, package locales, into a folder of
// the test's own); the English texts exactly as they were everywhere else.
TEST_F(ReflashSendCommandLine, SpeaksGermanUnderAGermanLocaleAndEnglishOtherwise)
{
    TempDir dir;
    const fs::path locales = dir / "locales";
    fs::create_directories(locales);
    const std::string make = "localedef -c -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    ASSERT_GE(std::system(make.c_str()), 0);
    ASSERT_TRUE(fs::exists(locales / "de_DE.UTF-8")) << "localedef made no German locale";
    const std::string locpath = locales.string();
    const fs::path text = dir / "notes.txt";
    WriteFile(text, "F0 00 01 F7\n");
    struct Texts {
        const char* usage;
        std::string about;
        const char* unknown;
        const char* tryHelp;
        const char* directory;
        const char* notSysEx;
    };
    const Texts english{"Usage: reflash-send [--image FILE] [--interval MS] PORT\n",
                        "\nUpdates the " REFLASH_DEVICE " to version " REFLASH_VERSION
                        " from a terminal: sends the firmware image built into\n",
                        "reflash-send: unknown option --bogus",
                        "Try 'reflash-send --help' for more information.",
                        "is a directory",
                        "is not a file of SysEx messages: byte 0x46 at offset 0 where a message (F0) should begin"};
    const Texts german{"Aufruf: reflash-send [--image DATEI] [--interval MS] PORT\n",
                       "\nAktualisiert das " REFLASH_DEVICE " vom Terminal aus auf Version " REFLASH_VERSION
                       ": sendet das in dieses\n",
                       "reflash-send: unbekannte Option --bogus",
                       "\u00BBreflash-send --help\u00AB gibt weitere Informationen.",
                       "ist ein Verzeichnis",
                       "ist keine Datei aus SysEx-Nachrichten: Byte 0x46 an Position 0, wo eine Nachricht (F0) "
                       "beginnen sollte"};
    struct Case {
        std::vector<std::pair<const char*, const char*>> language;
        const Texts& texts;
    };
    const char* const lp = locpath.c_str();
    const Case cases[] = {
        {{{"LOCPATH", lp}, {"LANG", "de_DE.UTF-8"}}, german},
        {{{"LOCPATH", lp}, {"LANG", "C.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, german},
        {{{"LOCPATH", lp}, {"LANG", "fr_FR.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, german},
        {{{"LOCPATH", lp}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:de"}}, german},
        {{}, english},
        {{{"LANG", "C.UTF-8"}}, english},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, english},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "POSIX"}}, english},
        // Under the plain C locale LANGUAGE counts for nothing.
        {{{"LC_ALL", "C"}, {"LANGUAGE", "de"}}, english},
        // No catalogue for the language.
        {{{"LANG", "fr_FR.UTF-8"}}, english},
        {{{"LOCPATH", lp}, {"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr"}}, english},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.language)
            shown += std::string(" ") + name + "=" + value;
        const Language language(c.language);

        const Result help = RunSender({"--help"});
        EXPECT_EQ(help.status, 0) << shown;
        EXPECT_TRUE(help.out.starts_with(c.texts.usage)) << shown << ":\n" << help.out;
        EXPECT_NE(help.out.find(c.texts.about), std::string::npos) << shown << ":\n" << help.out;

        const Result bogus = RunSender({"--bogus"});
        EXPECT_EQ(bogus.status, 2) << shown;
        EXPECT_EQ(Lines(bogus.err), (std::vector<std::string>{c.texts.unknown, c.texts.tryHelp})) << shown;

        for (const auto& [path, says] : {std::pair{dir / "", c.texts.directory}, {text, c.texts.notSysEx}}) {
            const Result r = RunSender({"--image", path.string(), "0"});
            EXPECT_EQ(r.status, 1) << shown;
            EXPECT_EQ(r.err, "reflash-send: " + path.string() + ": " + says + "\n") << shown;
        }
    }
}

#ifdef REFLASH_SEND_JACK

using jacktest::JackServer;
using jacktest::Recorder;
using jacktest::UniqueClientName;
using testsupport::WaitForBytes;

// 100 messages of 200 bytes: 7.1 s on the line.
std::string LongFile()
{
    std::string bytes;
    for (int m = 0; m < 100; ++m)
        bytes += "\xF0" + std::string(198, static_cast<char>(m)) + "\xF7";
    return bytes;
}

std::string Listing()
{
    const Result r = RunSender({"--list"});
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
}

// A server of the test's own with one recorder listening, and a folder for
// the files to send.
class ReflashSendJackToRecorder : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(jacktest::WaitForPort(port, 10s)); }
    // Writes the file to send; returns its path.
    std::string image(const char* name, const std::string& bytes)
    {
        WriteFile(dir / name, bytes);
        return (dir / name).string();
    }

    JackServer server;
    Recorder recorder{UniqueClientName("recorder")};
    const std::string port = recorder.portName();
    TempDir dir;
};

TEST_F(ReflashSendJackToRecorder, AFileArrivesByteForByteWithTheDialogsProgressAsLinesOrAsABar)
{
    const std::string listing = Listing();
    ASSERT_NE(listing.find("\t" + port + "\tjack:" + port + "\n"), std::string::npos) << listing;

    // Short, longer than one 256-byte event, short: 1.3 s on the line.
    std::string file = std::string("\xF0\x00\x3B\x01\xF7", 5) + "\xF0";
    for (int i = 0; i < 3000; ++i)
        file += static_cast<char>(i % 128);
    file += std::string("\xF7\xF0\x7E\x7F\xF7", 5);
    const std::string path = image("image.syx", file);

    for (const bool terminal : {false, true}) {
        const std::size_t before = recorder.byteCount();
        Sender sender({"--image", path, port}, terminal);
        const std::optional<int> status = sender.Wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << sender.Err();
        EXPECT_EQ(sender.Err(), "");
        ASSERT_TRUE(WaitForBytes(recorder, before + file.size(), 10s));
        const std::vector<std::uint8_t> all = recorder.bytes();
        EXPECT_EQ(std::string(all.begin() + static_cast<long>(before), all.end()), file) << "terminal " << terminal;

        const std::string& out = sender.Out();
        EXPECT_NE(out.find("Transmission complete... Closing MIDI device."), std::string::npos) << out;
        EXPECT_NE(out.find("Please wait until the KV-51 has rebooted."), std::string::npos) << out;
        if (!terminal) {
            // Lines of Pump's values, never going back, the final wait's 99 among them.
            int last = -1;
            bool sawFinalWait = false;
            for (const std::string& l : Lines(out)) {
                int value = -1;
                int secondsLeft = -1;
                int end = 0;
                if (std::sscanf(l.c_str(), "%d%% (%d s left)%n", &value, &secondsLeft, &end) != 2 ||
                    static_cast<std::size_t>(end) != l.size())
                    continue;
                EXPECT_GE(value, last) << out;
                last = value;
                sawFinalWait |= value == 99;
            }
            EXPECT_TRUE(sawFinalWait || jacktest::FinalWaitOutlasted(recorder.client())) << out;
            EXPECT_EQ(last, 100) << out;
            EXPECT_EQ(out.find('\r'), std::string::npos);
        } else {
            // One line redrawn: bars after carriage returns, the time left in each.
            std::size_t bars = 0;
            for (std::size_t at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) {
                ++bars;
                const std::string bar = out.substr(at, out.find('\r', at + 1) - at);
                EXPECT_EQ(bar.find_first_not_of("#-", 2), 32u) << bar;
                EXPECT_EQ(bar.substr(32, 2), "] ") << bar;
                EXPECT_NE(bar.find(" left "), std::string::npos) << bar;
            }
            EXPECT_GE(bars, 3u) << out;
            EXPECT_NE(out.find("\r[##############################] 100%  0:00 left \r\n"), std::string::npos) << out;
        }
    }
}

// The server goes away in the middle of the built-in image (10.3 s): the
// failure is told within about a second, not when the image's line time is
// over.
TEST(ReflashSendJack, AServerLostMidTransferIsToldWithinASecondOrSo)
{
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "server killed" : "server stopped");
        JackServer server;
        std::optional<Recorder> recorder(std::in_place, UniqueClientName("recorder"));
        const std::string port = recorder->portName();
        ASSERT_TRUE(jacktest::WaitForPort(port, 10s));

        Sender sender({port});
        ASSERT_TRUE(WaitForBytes(*recorder, 3000, 15s)) << sender.Err();
        const auto lostAt = Clock::now();
        if (killed) {
            recorder.reset();
            server.kill();
        } else {
            server.pause();
        }
        const std::optional<int> status = sender.Wait(20s);
        if (!killed) {
            server.resume();
            recorder.reset();
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1) << sender.Out() << sender.Err();
        EXPECT_EQ(sender.Err(), "reflash-send: MIDI Device Error: Failed to transmit MIDI data\n");
        const auto toldAfter = std::chrono::duration_cast<std::chrono::milliseconds>(sender.EndedAt() - lostAt);
        std::printf("failure told %lld ms after the server was %s\n", static_cast<long long>(toldAfter.count()),
                    killed ? "killed" : "stopped");
        // The layer decides a silent server lost after 1 s; 1.5 s is the
        // goal, the limit is for a loaded machine. Waiting out the line time
        // would take 8 s and more.
        EXPECT_LT(toldAfter, 4s);
        if (killed)
            server.reap();
    }
}

TEST_F(ReflashSendJackToRecorder, AnInterruptStopsTheOutputAtOnceWithStatus130)
{
    const std::string file = LongFile();
    const std::string path = image("long.syx", file);

    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::size_t before = recorder.byteCount();
        Sender sender({"--image", path, port});
        ASSERT_TRUE(WaitForBytes(recorder, before + 2000, 15s)) << sender.Err();
        const auto sentAt = Clock::now();
        sender.Signal(signal);
        const std::optional<int> status = sender.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 130) << sender.Err();
        // At once, not after the 6 s of line left; the limit is for a loaded machine.
        EXPECT_LT(sender.EndedAt() - sentAt, 3s);
        EXPECT_NE(sender.Err().find("reflash-send: interrupted"), std::string::npos) << sender.Err();
        EXPECT_EQ(sender.Out().find("Transmission complete"), std::string::npos);
        std::this_thread::sleep_for(200ms);
        const std::size_t got = recorder.byteCount();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(recorder.byteCount(), got) << "output went on after the interrupt";
        EXPECT_LT(got - before, file.size() / 2);
    }
}

// JACK names are "client:port" and often long: two ports that agree in
// their first 31 characters are listed apart and each is accepted by its
// whole name as --list prints it.
TEST(ReflashSendJack, LongPortNamesAreListedWholeAndAcceptedAsPort)
{
    JackServer server;
    Recorder one(UniqueClientName("USB MIDI Interface With A Long Name Port 1"));
    Recorder two(UniqueClientName("USB MIDI Interface With A Long Name Port 2"));
    ASSERT_EQ(one.portName().substr(0, 31), two.portName().substr(0, 31));
    ASSERT_TRUE(jacktest::WaitForPort(one.portName(), 10s));
    ASSERT_TRUE(jacktest::WaitForPort(two.portName(), 10s));

    const std::string listing = Listing();
    std::vector<std::string> names;
    for (const std::string& line : Lines(listing)) {
        const std::size_t name = line.find('\t') + 1;
        names.push_back(line.substr(name, line.find('\t', name) - name));
    }
    for (const Recorder* r : {&one, &two})
        EXPECT_EQ(std::count(names.begin(), names.end(), r->portName()), 1) << r->portName() << " in:\n" << listing;

    TempDir dir;
    const std::string file("\xF0\x00\x3B\x01\xF7", 5);
    WriteFile(dir / "short.syx", file);
    for (Recorder* to : {&one, &two}) {
        Recorder* other = to == &one ? &two : &one;
        const std::size_t otherBefore = other->byteCount();
        const Result r = [&] {
            Sender sender({"--image", (dir / "short.syx").string(), to->portName()});
            const std::optional<int> status = sender.Wait(20s);
            return Result{status.value_or(-1), sender.Out(), sender.Err()};
        }();
        EXPECT_EQ(r.status, 0) << to->portName() << ": " << r.err;
        EXPECT_TRUE(WaitForBytes(*to, file.size(), 10s)) << to->portName();
        EXPECT_EQ(other->byteCount(), otherBefore) << "bytes went to " << other->portName();
    }
}

// Every way a user names a port reaches that port and no other; a name
// that fits two ports sends nothing and lists both.
TEST(ReflashSendJack, PortsAreFoundByNumberNameAddressClientOrPrefix)
{
    JackServer server;
    Recorder alpha(UniqueClientName("kv-alpha"));
    Recorder alps(UniqueClientName("kv-alps"));
    ASSERT_TRUE(jacktest::WaitForPort(alpha.portName(), 10s));
    ASSERT_TRUE(jacktest::WaitForPort(alps.portName(), 10s));
    const std::string listing = Listing();
    std::string alphaNumber;
    for (const std::string& line : Lines(listing))
        if (line.find("\t" + alpha.portName() + "\t") != std::string::npos)
            alphaNumber = line.substr(0, line.find('\t'));
    ASSERT_FALSE(alphaNumber.empty()) << listing;
    const std::string alphaClient = alpha.portName().substr(0, alpha.portName().find(':'));

    TempDir dir;
    const std::string file("\xF0\x00\x3B\x01\xF7", 5);
    WriteFile(dir / "short.syx", file);
    struct Case {
        std::string port;
        bool toAlpha;  // else: refused as ambiguous
    };
    const Case cases[] = {
        {alphaNumber, true},
        {alpha.portName(), true},
        {"jack:" + alpha.portName(), true},
        {alphaClient, true},
        {"kv-alph", true},
        {"kv-al", false},
    };
    for (const Case& c : cases) {
        const std::size_t alphaBefore = alpha.byteCount();
        const std::size_t alpsBefore = alps.byteCount();
        Sender sender({"--image", (dir / "short.syx").string(), c.port});
        const std::optional<int> status = sender.Wait(20s);
        ASSERT_TRUE(status) << c.port;
        if (c.toAlpha) {
            EXPECT_EQ(*status, 0) << c.port << ": " << sender.Err();
            EXPECT_TRUE(WaitForBytes(alpha, alphaBefore + file.size(), 10s)) << c.port;
        } else {
            EXPECT_EQ(*status, 1) << c.port;
            const std::vector<std::string> lines = Lines(sender.Err());
            ASSERT_EQ(lines.size(), 3u) << sender.Err();
            EXPECT_EQ(lines[0], "reflash-send: MIDI output port \"kv-al\" is ambiguous; name one of these by its "
                                "number, name or address:");
            for (const Recorder* r : {&alpha, &alps})
                EXPECT_NE(sender.Err().find("\t" + r->portName() + "\tjack:" + r->portName() + "\n"), std::string::npos)
                    << sender.Err();
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(alpha.byteCount(), alphaBefore);
        }
        EXPECT_EQ(alps.byteCount(), alpsBefore) << "bytes went to " << alps.portName() << " for " << c.port;
    }
}

// A port named with a line break and terminal escapes: --list stays one
// port a line, nothing of the name reaches the terminal as a control, and
// the name as printed still names the port.
TEST(ReflashSendJack, ControlCharactersInNamesAreEscapedInEveryLine)
{
    JackServer server;
    Recorder odd(UniqueClientName("two\nlines\x1b[2J"));
    ASSERT_TRUE(jacktest::WaitForPort(odd.portName(), 10s));
    const std::string listing = Listing();
    const std::vector<std::string> lines = Lines(listing);
    ASSERT_EQ(lines.size(), 1u) << listing;
    EXPECT_EQ(listing.find('\x1b'), std::string::npos);
    const std::size_t at = lines[0].find('\t') + 1;
    const std::string shown = lines[0].substr(at, lines[0].find('\t', at) - at);
    EXPECT_TRUE(shown.starts_with("two\\nlines\\x1B[2J")) << shown;

    TempDir dir;
    const std::string file("\xF0\x00\x3B\x01\xF7", 5);
    WriteFile(dir / "short.syx", file);
    Sender sender({"--image", (dir / "short.syx").string(), shown});
    const std::optional<int> status = sender.Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sender.Err();
    EXPECT_TRUE(WaitForBytes(odd, file.size(), 10s));
    for (const std::string& out : {sender.Out(), sender.Err()}) {
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        for (const std::string& line : Lines(out))
            EXPECT_FALSE(line.starts_with("lines")) << "a name broke its line:\n" << out;
    }
    EXPECT_NE(sender.Out().find("\"" + shown + "\""), std::string::npos) << sender.Out();
}

// In a terminal 40 columns wide the bar stays on its line, redrawn in place;
// narrowed to 24 columns it gives way to lines; a full standard output
// fails the run but not the transfer.
TEST_F(ReflashSendJackToRecorder, TheBarFitsTheTerminalAndAFullOutputIsTold)
{
    const std::string file = LongFile();  // 7.1 s on the line
    const std::string path = image("long.syx", file);

    Streams terminal;
    terminal.terminal = true;
    terminal.columns = 40;
    const std::size_t before = recorder.byteCount();
    Sender sender({"--image", path, port}, terminal);
    ASSERT_TRUE(WaitForBytes(recorder, before + file.size() / 2, 15s)) << sender.Err();
    sender.Resize(24);
    const std::optional<int> status = sender.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sender.Err();
    const std::string& out = sender.Out();
    const std::size_t narrowed = out.find("% (");
    ASSERT_NE(narrowed, std::string::npos) << "no lines after the terminal narrowed:\n" << out;
    // Before: one line redrawn, each drawing within 39 columns.
    const std::string wide = out.substr(0, narrowed);
    std::size_t bars = 0;
    for (std::size_t at = wide.find('\r'); at != std::string::npos; at = wide.find('\r', at + 1)) {
        const std::size_t end = wide.find_first_of("\r\n", at + 1);
        const std::string drawn = wide.substr(at + 1, (end == std::string::npos ? wide.size() : end) - at - 1);
        if (drawn.empty())
            continue;
        ++bars;
        EXPECT_LE(drawn.size(), 39u) << '"' << drawn << '"';
        EXPECT_TRUE(drawn.starts_with("[")) << '"' << drawn << '"';
    }
    EXPECT_GE(bars, 3u) << out;
    EXPECT_LE(std::count(wide.begin(), wide.end(), '\n'), 2) << "the bar wrapped:\n" << wide;
    // After: progress lines, no bar.
    for (const std::string& line : Lines(out.substr(narrowed)))
        EXPECT_EQ(line.find('['), std::string::npos) << line;

    Streams full;
    full.outPath = "/dev/full";
    const std::size_t fullBefore = recorder.byteCount();
    Sender toFull({"--image", path, port}, full);
    const std::optional<int> fullStatus = toFull.Wait(30s);
    ASSERT_TRUE(fullStatus);
    EXPECT_EQ(*fullStatus, 1);
    EXPECT_EQ(toFull.Err(), "reflash-send: standard output: No space left on device; the transfer itself completed\n");
    EXPECT_TRUE(WaitForBytes(recorder, fullBefore + file.size(), 10s));
}

// --interval: a pause after each message, on top of its line time; the
// time left and the completion count it. Only the lower bound is checked:
// a busy machine makes every gap longer, never shorter.
TEST_F(ReflashSendJackToRecorder, AnIntervalPausesAfterEachMessage)
{
    std::string file;
    for (int m = 0; m < 5; ++m)
        file += "\xF0" + std::string(8, static_cast<char>(m)) + "\xF7";  // 10 bytes: 4 ms on the line
    const std::string path = image("five.syx", file);

    Sender sender({"-i", "200", "--image", path, port});
    const std::optional<int> status = sender.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << sender.Err();
    ASSERT_TRUE(WaitForBytes(recorder, file.size(), 10s));
    const std::vector<jacktest::RecordedEvent> events = recorder.events();
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 1; i < events.size(); ++i) {
        const double gapMs = (events[i].frame - events[i - 1].frame) * 1000.0 / recorder.sampleRate();
        std::printf("message %zu arrived %.1f ms after the one before\n", i, gapMs);
        // 4 ms of line and 200 ms of pause; the server places events within
        // its cycle, so a cycle's worth of frames is allowed.
        EXPECT_GE(gapMs, 204.0 - 25.0) << "message " << i;
    }
    const std::vector<std::string> lines = Lines(sender.Out());
    ASSERT_GE(lines.size(), 2u) << sender.Out();
    EXPECT_NE(lines[0].find(", pausing 200 ms after each message"), std::string::npos) << lines[0];
    // The first estimate already holds the pauses: 20 ms of line, 1 s of
    // pauses and the 500 ms margin round up to 2 s.
    int percent = -1, secondsLeft = -1;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%d%% (%d s left)", &percent, &secondsLeft), 2) << lines[1];
    EXPECT_EQ(secondsLeft, 2) << lines[1];
    long long ms = 0;
    const std::size_t done = sender.Out().find("Transmission complete... Closing MIDI device. (");
    ASSERT_NE(done, std::string::npos) << sender.Out();
    ASSERT_EQ(std::sscanf(sender.Out().c_str() + done, "Transmission complete... Closing MIDI device. (%lld ms)", &ms), 1);
    EXPECT_GE(ms, 5 * 204 + 500);

    // A wrong interval is a wrong command line.
    for (const char* bad : {"-1", "x", "60001", ""})
        EXPECT_EQ(RunSender({"--interval", bad, port}).status, 2) << bad;
}

// A port another sender holds: the failure says so, and the first
// transfer goes on untouched.
TEST_F(ReflashSendJackToRecorder, APortAnotherSenderHoldsIsToldAsSuch)
{
    const std::string file = LongFile();
    const std::string path = image("long.syx", file);

    Sender first({"--image", path, port});
    ASSERT_TRUE(WaitForBytes(recorder, 1000, 15s)) << first.Err();
    const Result second = RunSender({"--image", path, port});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "reflash-send: MIDI Device Error: Failed to open MIDI output: another sender "
                          "(reflash-send or Reflasher) is using the port\n");
    const std::optional<int> status = first.Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << first.Err();
    ASSERT_TRUE(WaitForBytes(recorder, file.size(), 10s));
    EXPECT_EQ(recorder.bytes(), std::vector<std::uint8_t>(file.begin(), file.end()));
}

// A stopped (or hung) server is told as such, never as a port that does
// not exist, and neither the listing nor the send waits on it.
TEST_F(ReflashSendJackToRecorder, AServerThatDoesNotAnswerIsToldAsSuch)
{
    // The recorder's close needs the server: it answers again before the
    // recorder goes, however the test ends.
    struct Resume {
        JackServer& server;
        ~Resume() { server.resume(); }
    } resume{server};
    server.pause();

    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: one line that names the silent server
    };
    const Case cases[] = {
        {{"--list"}, {}},
        {{port}, "reflash-send: no MIDI output port \"" + port + "\": the JACK server does not answer\n"},
        {{"jack:" + port}, "reflash-send: no MIDI output port \"jack:" + port + "\": the JACK server does not answer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Sender sender(c.args);
        // Listing gives up on the server after a second; the limit is for a
        // loaded machine, and a program that waited for the server would
        // never end.
        const std::optional<int> status = sender.Wait(20s);
        ASSERT_TRUE(status) << "reflash-send hangs on a stopped server";
        EXPECT_EQ(*status, 1) << sender.Out() << sender.Err();
        EXPECT_EQ(sender.Out().find(port), std::string::npos) << sender.Out();
        if (c.err.empty()) {
            EXPECT_EQ(Lines(sender.Err()).size(), 1u) << sender.Err();
            EXPECT_NE(sender.Err().find("the JACK server does not answer"), std::string::npos) << sender.Err();
        } else {
            EXPECT_EQ(sender.Err(), c.err);
        }
    }

    // Once it answers again, the port is listed and nothing else is said.
    server.resume();
    const Result listed = RunSender({"--list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("\t" + port + "\t"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.err, "");
}

#endif  // REFLASH_SEND_JACK

}  // namespace
