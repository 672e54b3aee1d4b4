// reflash-send as a user runs it: the real program in a process of its own,
// its command line and its answers to bad files, and whole transfers to
// receivers on a JACK server of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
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

#ifdef REFLASH_SEND_JACK
#include "jack_server.h"
#include "recorder.h"
#include "tests/support/wait_for_bytes.h"
#endif

// Runs reflash-send as a child process and judges it by exit status, output, written files and the
// bytes that reach a recorder. Sender starts the child, two threads collect its output, and Wait
// reaps it and joins them, so output is complete once Wait has given a status. RunSender wraps
// this for short runs. The child gets this process's environment, which is how a fixture's JACK
// server name reaches it. Transfers to a JACK server are built only with REFLASH_SEND_JACK.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::BuiltInImage;
namespace fs = std::filesystem;

// Generous for a loaded two-core machine; the program itself answers bad
// input at once.
constexpr auto kPrompt = 5s;

// A file that can't be opened gives an empty vector, so a missing file shows up as a mismatch in
// the comparison that follows.
std::vector<std::uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a program is started on it. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A final newline adds no empty line: "a\n" gives one line, and empty text gives none. Carriage
// returns stay in the lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// reflash-send in a process of its own, its output collected. With
// `terminal`, its standard output is a pseudo-terminal.
class Sender {
public:
    explicit Sender(const std::vector<std::string>& args, bool terminal = false)
    {
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        // Both branches leave the reading end in out[0] and the child's end in out[1], so the rest
        // of the constructor need not know which it got.
        if (terminal) {
            if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0)
                throw std::runtime_error("openpty");
        } else if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        if (pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // openpty can't set close-on-exec itself, so it is set here; for the pipe this repeats
        // what pipe2 did. The copies that dup2 makes on the child's descriptors 1 and 2 don't
        // carry the flag and stay open across the exec.
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        fcntl(out[1], F_SETFD, FD_CLOEXEC);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // The argv pointers below point into these strings, so the vector must be complete before
        // the first pointer is taken; growing it later could move them.
        std::vector<std::string> all{REFLASH_SEND_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, REFLASH_SEND_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copies of the writing ends. While one is open here, read in
        // Drain never reports the end and the joins in Wait would hang.
        close(out[1]);
        close(err[1]);
        if (rc != 0)
            throw std::runtime_error("posix_spawn");
        // One thread for each stream, because a child blocked on a full error pipe would never
        // finish its standard output, and the other way round. The descriptor is captured by value
        // since the array is local to the constructor; Drain closes it.
        m_outReader = std::thread([this, fd = out[0]] { Drain(fd, m_out); });
        m_errReader = std::thread([this, fd = err[0]] { Drain(fd, m_err); });
    }
    // A test that leaves early must not leave the program running. Wait normally joins the
    // readers; the checks below cover the case where it gave up, because destroying a joinable
    // thread ends the whole test process.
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
    }
    // The reader threads hold this object's address, so it may be neither copied nor moved.
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Meant for a child that Wait has not reaped yet; after that the system may give its process
    // number to another process.
    void Signal(int signal) { kill(m_pid, signal); }

    // The exit status (128 + N after signal N), or none if still running
    // after `limit`. Once it has ended, its whole output is in Out and Err.
    std::optional<int> Wait(std::chrono::milliseconds limit)
    {
        const auto until = Clock::now() + limit;
        // With a status already stored the loop is skipped, so calling again is harmless and gives
        // the same answer.
        while (!m_status) {
            int raw = 0;
            // WNOHANG returns 0 while the child runs. Asking before looking at the clock means
            // that even a limit of zero polls once.
            const pid_t done = waitpid(m_pid, &raw, WNOHANG);
            if (done == m_pid) {
                // Taken before the joins, so it marks when the end was noticed, up to about one 5
                // ms sleep after it happened.
                m_endedAt = Clock::now();
                // An exit with 2 gives 2, while death by SIGKILL gives 128 + 9 = 137.
                m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                // The output strings have no lock; joining is what makes them complete and
                // readable from this thread. These joins are not bounded by the limit: they last
                // until the writing ends are closed.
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
    // Owns the descriptor and closes it at the end of the stream. A read broken off by a signal is
    // tried again, so it isn't mistaken for the end.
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
    std::thread m_outReader;
    std::thread m_errReader;
    std::string m_out;
    std::string m_err;
    // Empty until the child has been reaped; Wait and the destructor both use it to tell whether
    // there is still a process to deal with.
    std::optional<int> m_status;
    Clock::time_point m_endedAt;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

// A program that outlasts the limit gives status -1, which no real exit can produce, so any
// comparison with an expected status fails. The Sender's destructor then kills it.
Result RunSender(const std::vector<std::string>& args)
{
    Sender sender(args);
    const std::optional<int> status = sender.Wait(kPrompt);
    if (!status)
        return {-1, sender.Out(), "still running after 5 s"};
    return {*status, sender.Out(), sender.Err()};
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds
        // the real path.
        std::string pattern = (fs::temp_directory_path() / "reflash-send-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir()
    {
        // The error code form keeps a failed removal from throwing out of a destructor. Symbolic
        // links inside are removed themselves, not followed.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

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
    // The last four parts begin with a newline and two spaces, so they match an entry of the exit
    // status table and not a digit somewhere in the text.
    for (const char* part : {"--image FILE", "--list", "--write-image FILE", "--version", "PORT", "Exit status", "\n  0 ",
                             "\n  1 ", "\n  2 ", "\n  130 "})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from:\n" << help.out;

    const Result version = RunSender({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "reflash-send " REFLASH_VERSION "\n");

    // Covers no arguments, unknown options, missing or empty values, an image without a port, more
    // than one port, actions that exclude each other, and a repeated option.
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
        // Has to stop the test here, since the first and last line are read next and an empty
        // vector has neither.
        ASSERT_FALSE(lines.empty()) << shown;
        EXPECT_TRUE(lines[0].starts_with("reflash-send: ")) << shown << ": " << r.err;
        EXPECT_EQ(lines.back(), "Try 'reflash-send --help' for more information.") << shown;
    }
}

TEST_F(ReflashSendCommandLine, AFileThatIsNoImageIsRefusedAtOnceWithOneLine)
{
    TempDir dir;
    const fs::path empty = dir / "empty.syx";
    WriteBytes(empty, "");
    const fs::path big = dir / "big.syx";
    {
        // Well-formed SysEx messages, 2 MiB of them: the size alone refuses it.
        std::string message = "\xF0" + std::string(1022, '\x01') + "\xF7";
        // Each message is 1 + 1022 + 1 = 1024 bytes, and 2048 of them make the 2 MiB. The
        // enclosing block closes the stream, so the whole file is written before the program looks
        // at it.
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 2048; ++i)
            out << message;
    }
    const fs::path text = dir / "notes.txt";
    WriteBytes(text, "F0 00 01 F7\n");
    const fs::path open = dir / "open.syx";
    // The explicit length is needed because the data holds a zero byte, at which a plain literal
    // would end. The first message fills offsets 0 to 3, so the unfinished one starts at 4, the
    // offset the expected text names.
    WriteBytes(open, std::string("\xF0\x00\x01\xF7\xF0\x02\x03", 7));
    const fs::path status = dir / "status.syx";
    WriteBytes(status, std::string("\xF0\x00\x90\x40\xF7", 5));
    const fs::path between = dir / "between.syx";
    WriteBytes(between, std::string("\xF0\x00\xF7\x05\xF0\x01\xF7", 7));
    const fs::path fifo = dir / "fifo.syx";
    // Opening a pipe that has no writer normally blocks the reader, so this case would show up as
    // a timeout if the program opened it like a regular file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socketPath = dir / "socket.syx";
    // Binding alone creates the socket's file; nobody needs to listen on it. The descriptor is
    // held until the cases are done.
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
        // No MIDI system is reachable here, so the port can't be found either. That the message
        // starts with the path shows the file was judged first.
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
    // Stops the test if the image has another size, since a wrong or empty reference would make
    // the comparisons below worthless.
    ASSERT_EQ(image.size(), 27428u);

    // A new file, then the same name again: an existing file is replaced.
    const fs::path out = dir / "kv51.syx";
    for (int round = 0; round < 2; ++round) {
        // 40000 bytes is longer than the image's 27428, so overwriting without truncating would
        // leave 12572 old bytes at the end and fail the comparison.
        if (round == 1)
            WriteBytes(out, std::string(40000, 'x'));
        const Result r = RunSender({"--write-image", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadBytes(out), image) << "round " << round;
    }
    // What it wrote is accepted as an image.
    EXPECT_EQ(RunSender({"--image", out, "no such port"}).err, "reflash-send: no MIDI output port \"no such port\" (see reflash-send --list)\n");

    // Links, also dangling ones, and other kinds of file are left alone.
    const fs::path target = dir / "target.txt";
    WriteBytes(target, "the user's own file");
    const fs::path link = dir / "link.syx";
    fs::create_symlink(target, link);
    const fs::path dangling = dir / "dangling.syx";
    const fs::path nowhere = dir / "nowhere.txt";
    // The link's target is never created, so if the program wrote through the link, a new file
    // would appear under that name.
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
    // The link's target must still hold its old text, whatever the program said about the link.
    EXPECT_EQ(ReadBytes(target), std::vector<std::uint8_t>({'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'o', 'w',
                                                            'n', ' ', 'f', 'i', 'l', 'e'}));
    // symlink_status doesn't follow links, so this is true only if nothing at all has that name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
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
    // The message number serves as the data byte. It stays at 99 or below, under 0x80, so it can't
    // be taken for a status byte.
    for (int m = 0; m < 100; ++m)
        bytes += "\xF0" + std::string(198, static_cast<char>(m)) + "\xF7";
    return bytes;
}

// A failed listing comes back as its status and error text, so a search for a port in it fails
// with the reason in the message.
std::string Listing()
{
    const Result r = RunSender({"--list"});
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
}

TEST(ReflashSendJack, AFileArrivesByteForByteWithTheDialogsProgressAsLinesOrAsABar)
{
    JackServer server;
    Recorder recorder(UniqueClientName("recorder"));
    const std::string port = recorder.portName();
    ASSERT_TRUE(jacktest::WaitForPort(port, 10s));
    const std::string listing = Listing();
    // The tabs on both sides make this match the whole name field, followed by the address, which
    // is the name with "jack:" in front.
    ASSERT_NE(listing.find("\t" + port + "\tjack:" + port + "\n"), std::string::npos) << listing;

    TempDir dir;
    // Short, longer than one 256-byte event, short: 1.3 s on the line.
    std::string file = std::string("\xF0\x00\x3B\x01\xF7", 5) + "\xF0";
    // The remainder keeps the data within 0 to 127. With its F0 and F7 the long message has 3002
    // bytes, and the whole file 5 + 1 + 3000 + 5 = 3011.
    for (int i = 0; i < 3000; ++i)
        file += static_cast<char>(i % 128);
    file += std::string("\xF7\xF0\x7E\x7F\xF7", 5);
    WriteBytes(dir / "image.syx", file);

    for (const bool terminal : {false, true}) {
        // The recorder serves both rounds and keeps what it received, so the second round compares
        // only what came after this count. Surplus bytes would fail that comparison too.
        const std::size_t before = recorder.byteCount();
        Sender sender({"--image", (dir / "image.syx").string(), port}, terminal);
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
                // %n stores how much was read and isn't counted in the result. Comparing it with
                // the length rejects a line with more text behind the pattern; if the closing part
                // doesn't match, it stays 0 and the line is skipped as well.
                if (std::sscanf(l.c_str(), "%d%% (%d s left)%n", &value, &secondsLeft, &end) != 2 ||
                    static_cast<std::size_t>(end) != l.size())
                    continue;
                EXPECT_GE(value, last) << out;
                last = value;
                sawFinalWait |= value == 99;
            }
            EXPECT_TRUE(sawFinalWait) << out;
            EXPECT_EQ(last, 100) << out;
            EXPECT_EQ(out.find('\r'), std::string::npos);
        } else {
            // One line redrawn: bars after carriage returns, the time left in each.
            std::size_t bars = 0;
            for (std::size_t at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) {
                ++bars;
                // The piece runs from one carriage return to just before the next. In it the
                // return is at 0, the bracket at 1 and the 30 cells at 2 to 31, so the closing
                // bracket must be at 32.
                const std::string bar = out.substr(at, out.find('\r', at + 1) - at);
                EXPECT_EQ(bar.find_first_not_of("#-", 2), 32u) << bar;
                EXPECT_EQ(bar.substr(32, 2), "] ") << bar;
                EXPECT_NE(bar.find(" left "), std::string::npos) << bar;
            }
            EXPECT_GE(bars, 3u) << out;
            // The program's newline reaches the reader as "\r\n" because the terminal's output
            // processing adds the carriage return.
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
        // Held in an optional so that it can be closed at a chosen moment: before the server is
        // killed, or after a stopped one runs again.
        std::optional<Recorder> recorder(std::in_place, UniqueClientName("recorder"));
        const std::string port = recorder->portName();
        ASSERT_TRUE(jacktest::WaitForPort(port, 10s));

        Sender sender({port});
        // 3000 of the image's 27428 bytes have arrived, so the server is lost with most of the
        // transfer still to come.
        ASSERT_TRUE(WaitForBytes(*recorder, 3000, 15s)) << sender.Err();
        const auto lostAt = Clock::now();
        if (killed) {
            recorder.reset();
            server.kill();
        } else {
            server.pause();
        }
        const std::optional<int> status = sender.Wait(20s);
        // Done before the assertion below, which may leave the test, so the server isn't left
        // stopped when the objects are destroyed.
        if (!killed) {
            server.resume();
            recorder.reset();
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1) << sender.Out() << sender.Err();
        EXPECT_EQ(sender.Err(), "reflash-send: MIDI Device Error: Failed to transmit MIDI data\n");
        // Measured to the end that Wait noticed, so resuming the server and closing the recorder
        // don't count.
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

TEST(ReflashSendJack, AnInterruptStopsTheOutputAtOnceWithStatus130)
{
    JackServer server;
    Recorder recorder(UniqueClientName("recorder"));
    const std::string port = recorder.portName();
    ASSERT_TRUE(jacktest::WaitForPort(port, 10s));
    TempDir dir;
    const std::string file = LongFile();
    WriteBytes(dir / "long.syx", file);

    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const std::size_t before = recorder.byteCount();
        Sender sender({"--image", (dir / "long.syx").string(), port});
        ASSERT_TRUE(WaitForBytes(recorder, before + 2000, 15s)) << sender.Err();
        const auto sentAt = Clock::now();
        sender.Signal(signal);
        const std::optional<int> status = sender.Wait(10s);
        ASSERT_TRUE(status);
        // A SIGTERM that simply killed the program would give 128 + 15 = 143 here. For SIGINT a
        // plain kill would give 130 as well, so the message checked below is what shows that the
        // program ended by itself.
        EXPECT_EQ(*status, 130) << sender.Err();
        // At once, not after the 6 s of line left; the limit is for a loaded machine.
        EXPECT_LT(sender.EndedAt() - sentAt, 3s);
        EXPECT_NE(sender.Err().find("reflash-send: interrupted"), std::string::npos) << sender.Err();
        EXPECT_EQ(sender.Out().find("Transmission complete"), std::string::npos);
        // Bytes already on their way get 200 ms to arrive; from then on the count must stand still
        // for 700 ms.
        std::this_thread::sleep_for(200ms);
        const std::size_t got = recorder.byteCount();
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(recorder.byteCount(), got) << "output went on after the interrupt";
        // Half the file is 10000 bytes, so this fails if the program had handed over most of it
        // before the signal.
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
    // The test's premise: if the names differed earlier, a listing that cuts them would pass
    // unnoticed.
    ASSERT_EQ(one.portName().substr(0, 31), two.portName().substr(0, 31));
    ASSERT_TRUE(jacktest::WaitForPort(one.portName(), 10s));
    ASSERT_TRUE(jacktest::WaitForPort(two.portName(), 10s));

    const std::string listing = Listing();
    std::vector<std::string> names;
    for (const std::string& line : Lines(listing)) {
        // The name lies between the first two tabs: in "0\tA:in\tjack:A:in" it starts at 2 and the
        // next tab is at 6, giving "A:in". A line without tabs is taken whole, as npos + 1 is 0.
        const std::size_t name = line.find('\t') + 1;
        names.push_back(line.substr(name, line.find('\t', name) - name));
    }
    for (const Recorder* r : {&one, &two})
        EXPECT_EQ(std::count(names.begin(), names.end(), r->portName()), 1) << r->portName() << " in:\n" << listing;

    TempDir dir;
    const std::string file("\xF0\x00\x3B\x01\xF7", 5);
    WriteBytes(dir / "short.syx", file);
    for (Recorder* to : {&one, &two}) {
        Recorder* other = to == &one ? &two : &one;
        const std::size_t otherBefore = other->byteCount();
        // Runs its own Sender because a transfer gets 20 s here, more than RunSender allows. The
        // result is copied out before the Sender is destroyed.
        const Result r = [&] {
            Sender sender({"--image", (dir / "short.syx").string(), to->portName()});
            const std::optional<int> status = sender.Wait(20s);
            return Result{status.value_or(-1), sender.Out(), sender.Err()};
        }();
        EXPECT_EQ(r.status, 0) << to->portName() << ": " << r.err;
        // The count may start from zero because each recorder is the target once. Waiting for the
        // right port first also gives misdirected bytes time to show up in the check below.
        EXPECT_TRUE(WaitForBytes(*to, file.size(), 10s)) << to->portName();
        EXPECT_EQ(other->byteCount(), otherBefore) << "bytes went to " << other->portName();
    }
}

#endif  // REFLASH_SEND_JACK

}  // namespace
