// Instructions requests at the edges, through the update dialog's real modal
// loop (offscreen): a hostile page name beside the program, the program's
// own path as the system gives it (a folder name that is not valid text, a
// path that is not absolute), and a read-only install made by the real
// `cmake --install`. A file-URL handler stands in for the desktop's viewer;
// files and folders are real.
//
// Run with --child-help, the binary is the program under test itself: it
// starts as the program does (the page path from its own path), asks for
// help with F1 once and prints what the user saw.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "instructions_harness.h"

extern char** environ;

using namespace instructionstest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

QByteArray Joined(const std::vector<std::string>& names)
{
    QByteArray s;
    for (const std::string& n : names)
        s += QByteArray::fromStdString(n) + " ";
    return s;
}

struct ChildResult {
    bool started = false;
    bool finished = false;
    int exitCode = -1;
    QList<QByteArray> lines;
};

// Starts a program by its path's bytes (no text decoding on the way), in
// folder `cwd`, and collects its output lines.
ChildResult Spawn(const std::vector<std::string>& argv, const std::string& cwd)
{
    ChildResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.finished = true;
            break;
        }
        out.append(buffer, n);
    }
    ::close(fds[0]);
    if (!result.finished)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.lines = out.split('\n');
    result.lines.removeAll(QByteArray());
    return result;
}

void CopyProgram(const fs::path& to)
{
    fs::copy_file(QCoreApplication::applicationFilePath().toStdString(), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

class InstructionsEdgesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QDesktopServices::setUrlHandler("file", &m_journal, "openUrl");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler("file");
        // Qt cannot name the folder that is not text: removed by its bytes.
        std::error_code ec;
        fs::remove_all(fs::path(m_tmp.path().toStdString()) / "caf\xE9", ec);
    }
    void init() { m_journal.events.clear(); }

    // A page name beside the program that is a pipe nobody reads, or a link
    // to the user's own file: the failure box, the window never held up, and
    // the page asked for only where a file with something in it is there
    // (the link's), never the pipe. Should the export block, a helper reads
    // the pipe after a while so that the test ends and says so.
    void aHostilePageNameFailsWithoutHoldingUpTheWindow_data()
    {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("a pipe nobody reads") << true;
        QTest::newRow("a link to a file elsewhere") << false;
    }
    void aHostilePageNameFailsWithoutHoldingUpTheWindow()
    {
        QFETCH(bool, pipe);
        const fs::path dir = (QDir(m_tmp.path()).filePath(pipe ? "pipe" : "link")).toStdString();
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        const fs::path page = dir / "reflash.htm";
        const fs::path victim = elsewhere / "notes.txt";
        if (pipe) {
            QCOMPARE(::mkfifo(page.c_str(), 0666), 0);
        } else {
            std::ofstream(victim) << "the user's notes";
            fs::create_symlink(victim, page);
        }
        g_app.SetModulePath((dir / "reflash").string());

        std::atomic<bool> done{false};
        std::atomic<bool> released{false};
        std::thread releaser([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done || !pipe)
                return;
            released = true;
            const int fd = ::open(page.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            char sink[65536];
            while (!done && fd >= 0) {
                if (::read(fd, sink, sizeof sink) < 0) {
                    // Nothing there yet; the export writes again.
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd >= 0)
                ::close(fd);
        });
        const QString failure = Request(m_journal, Ask::Button);
        done = true;
        releaser.join();

        QVERIFY2(!released, "the window was held up by the page name");
        QCOMPARE(failure, QString());
        QCOMPARE(m_journal.events, pipe ? QList<QByteArray>{kFailureBox}
                                        : (QList<QByteArray>{kFailureBox, "open " + QByteArray::fromStdString(page)}));
        for (const char* picture : kPictures)
            QVERIFY2(fs::is_regular_file(dir / picture), picture);
        if (!pipe) {
            QCOMPARE(ReadAll(victim), QByteArray("the user's notes"));
            QVERIFY(fs::is_symlink(page));
        }
    }

    // The program started from another folder, in a folder whose name holds
    // a byte that is no valid text (0xE9, "é" in Latin-1): F1 writes beside
    // the program, opens that very page, and leaves the current folder alone.
    void aFolderNameThatIsNotText()
    {
        const fs::path base = m_tmp.path().toStdString();
        const fs::path dir = base / "caf\xE9" / "Setup.files";
        const fs::path current = base / "current";
        fs::create_directories(dir);
        fs::create_directories(current);
        const fs::path program = dir / "reflash";
        CopyProgram(program);

        const ChildResult child = Spawn({program.string(), kChildByF1}, current.string());

        QVERIFY(child.started);
        QVERIFY2(child.finished && child.exitCode == 0, child.lines.join('\n').constData());
        QCOMPARE(child.lines, QList<QByteArray>{"open " + QByteArray::fromStdString((dir / "reflash.htm").string())});
        const QString why = CheckInstructions(dir);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(Joined(Entries(current)), QByteArray());
    }

    // A program path that is empty or relative names no folder of the
    // program's: the box, and nothing written or opened.
    void aProgramPathThatIsNotAbsolute_data()
    {
        QTest::addColumn<QString>("exe");
        QTest::newRow("empty") << "";
        QTest::newRow("bare name") << "reflash";
        QTest::newRow("relative folder") << "lib/reflash";
    }
    void aProgramPathThatIsNotAbsolute()
    {
        QFETCH(QString, exe);
        const fs::path current = QDir(m_tmp.path()).filePath("relative-" + QString::number(++m_runs)).toStdString();
        fs::create_directories(current / "lib");
        const fs::path before = fs::current_path();
        fs::current_path(current);
        g_app.SetModulePath(exe.toStdString());
        const QString failure = Request(m_journal, Ask::F1);
        fs::current_path(before);

        QCOMPARE(failure, QString());
        QCOMPARE(m_journal.events, QList<QByteArray>{kFailureBox});
        QCOMPARE(Joined(Entries(current)), QByteArray("lib "));
        QCOMPARE(Joined(Entries(current / "lib")), QByteArray());
    }

    // The install made by `cmake --install`, owned by root and read-only to
    // the user who runs the program: the page and pictures are there already
    // with the built-in bytes, so a request shows no box and opens the
    // installed page; a file that is missing or differs, which the user
    // cannot write, brings the box as before.
    void aReadOnlyInstall_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("box");
        QTest::newRow("as installed") << "" << false;
        QTest::newRow("a picture differs") << "differs" << true;
        QTest::newRow("the page is missing") << "missing" << true;
    }
    void aReadOnlyInstall()
    {
        QFETCH(QString, change);
        QFETCH(bool, box);
        const bool root = ::geteuid() == 0;
        QTemporaryDir tmp(QDir::tempPath() + "/reflash-install-XXXXXX");
        QVERIFY(tmp.isValid());
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                      QFile::ExeOther));
        const fs::path prefix = fs::path(tmp.path().toStdString()) / "usr";
        const ChildResult install = Spawn({REFLASH_CMAKE_COMMAND, "--install", REFLASH_BUILD_DIR, "--prefix",
                                           prefix.string()},
                                          tmp.path().toStdString());
        QVERIFY2(install.started && install.finished && install.exitCode == 0, install.lines.join('\n').constData());

        // The installed program is replaced by this test program, which runs
        // the real dialog under the installed program's name.
        const fs::path dir = prefix / "lib" / "reflash";
        const fs::path program = dir / "reflash";
        QVERIFY2(fs::is_regular_file(program), "no program in lib/reflash/");
        const QString installed = CheckInstructions(dir);
        QVERIFY2(installed.isEmpty(), qPrintable("the install: " + installed));
        CopyProgram(program);
        if (change == "differs")
            std::ofstream(dir / "runninglight.gif", std::ios::trunc) << "GIF89a, another picture";
        if (change == "missing")
            fs::remove(dir / "reflash.htm");
        const auto stamp = [&] {
            std::vector<std::string> s;
            for (const std::string& name : Entries(dir)) {
                struct stat st{};
                ::lstat((dir / name).c_str(), &st);
                s.push_back(name + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                            ":" + std::to_string(st.st_size));
            }
            return s;
        };
        const std::vector<std::string> before = stamp();

        std::vector<std::string> argv = {program.string(), kChildByF1};
        if (root) {
            // Root writes anywhere: the request runs as an ordinary user.
            argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        }
        // Not root: the user's own install, made read-only to the user.
        const auto writable = [&](bool on) {
            for (const std::string& name : Entries(dir))
                fs::permissions(dir / name, fs::perms::owner_write, on ? fs::perm_options::add : fs::perm_options::remove);
            fs::permissions(dir, fs::perms::owner_write, on ? fs::perm_options::add : fs::perm_options::remove);
        };
        if (!root)
            writable(false);
        const ChildResult child = Spawn(argv, "/");
        if (!root)
            writable(true);

        QVERIFY(child.started);
        QVERIFY2(child.finished && child.exitCode == 0, child.lines.join('\n').constData());
        const QByteArray opened = "open " + QByteArray::fromStdString((dir / "reflash.htm").string());
        // A page that is not there is not asked for.
        const QList<QByteArray> expected = change == "missing" ? QList<QByteArray>{kFailureBox}
                                           : box               ? QList<QByteArray>{kFailureBox, opened}
                                                               : QList<QByteArray>{opened};
        QCOMPARE(child.lines, expected);
        QCOMPARE(stamp(), before);
    }

private:
    QTemporaryDir m_tmp{QDir::tempPath() + "/reflash-edges-XXXXXX"};
    Journal m_journal;
    int m_runs = 0;
};

int main(int argc, char** argv)
{
    if (const int child = RunAsChild(argc, argv); child >= 0)
        return child;
    QApplication app(argc, argv);
    InstructionsEdgesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "instructions_edges_test.moc"
