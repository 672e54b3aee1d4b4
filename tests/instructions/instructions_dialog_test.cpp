// The Instructions button, F1 and the title bar's help button of the update
// dialog, run in its real modal loop. A file-URL handler stands in for the
// desktop's viewer; the files are real, in temporary folders.
//
// Run with --child-instructions, the binary is the program under test
// itself: it starts as the program does (the page path from its own path),
// presses Instructions once and prints what it saw.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWhatsThis>

#include <unistd.h>

#include "app/reflash_dlg.h"
#include "tests/support/builtin_image.h"
#include "tests/support/dialog_harness.h"
#include "folder_watch.h"
#include "platform/testing/scripted_midi.h"
#include "platform/ui/win_app.h"
#include "resources/load_resource.h"

using dialogtest::Script;

namespace {

const char* const kFailureText = "Failed to create HTML file.";
const char* const kFailureCaption = "Instructions...";

// What the user would have seen, in order: message boxes and pages opened.
class Journal : public QObject {
    Q_OBJECT

public:
    Journal()
    {
        m_watch.setInterval(2);
        connect(&m_watch, &QTimer::timeout, this, &Journal::noteBox);
        m_watch.start();
    }

    QStringList events;

    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : events)
            n += e.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Also called by whoever answers a box, so that none goes unrecorded.
    void noteBox()
    {
        QMessageBox* box = dialogtest::TopMessageBox();
        if (box == nullptr || box == m_lastBox)
            return;
        m_lastBox = box;
        const char* icon = box->icon() == QMessageBox::Critical ? "error" : "other";
        events << QString("box %1|%2|%3").arg(box->windowTitle(), box->text(), icon);
    }

public slots:
    void openUrl(const QUrl& url) { events << "open " + url.toLocalFile(); }

private:

    QTimer m_watch;
    QPointer<QMessageBox> m_lastBox;
};

// The application object the dialogs rely on, as the program's own: in a
// child run it carries out one Instructions request.
class TestApp : public CWinApp {
public:
    BOOL InitInstance() override;
    bool m_bChild = false;
    int m_nChildResult = 1;
};
TestApp g_app;

using Dialog = dialogtest::ObservedReflashDlg;

void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }

// The answer to any message box: OK.
Script& AnswerBox(Script& script, Journal& journal)
{
    return script.then(
        "a message box", [] { return dialogtest::TopMessageBox() != nullptr; },
        [&journal] {
            journal.noteBox();
            if (QMessageBox* box = dialogtest::TopMessageBox()) {
                if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                    ok->click();
                else
                    box->close();
            }
        });
}

// Runs the dialog with the script; returns the script's failure, if any.
QString RunDialog(Dialog& dlg, Script& script)
{
    script.then("the dialog ends", [] { return true; }, [&dlg] { dlg.EndDialog(IDCANCEL); });
    // As the application object runs it: the program's main window.
    CWinApp* pApp = AfxGetApp();
    pApp->m_pMainWnd = &dlg;
    script.start();
    dlg.DoModal();
    pApp->m_pMainWnd = nullptr;
    return script.failure();
}

QByteArray Resource(UINT id, UINT type)
{
    return testsupport::ResourceBytes<QByteArray>(id, type);
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const char* const kPictures[] = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif"};

// The four files in `dir` hold the built-in resources' bytes.
bool HoldsTheInstructions(const QString& dir, const QString& page, QString* why)
{
    const UINT ids[] = {IDR_LOGO_GIF, IDR_KEYS_GIF, IDR_RUNLIGHT_GIF};
    for (int i = 0; i < 3; ++i) {
        const QByteArray expected = Resource(ids[i], RT_RCDATA);
        if (expected.isEmpty() || ReadAll(dir + "/" + kPictures[i]) != expected) {
            *why = QString(kPictures[i]) + " differs from its resource";
            return false;
        }
    }
    const QByteArray html = Resource(IDR_INSTRUCTIONS, RT_HTML);
    if (html.isEmpty() || ReadAll(page) != html) {
        *why = page + " differs from the page resource";
        return false;
    }
    return true;
}

// In a child run: one press of Instructions, then the journal on stdout.
void RunChild()
{
    Journal journal;
    QDesktopServices::setUrlHandler("file", &journal, "openUrl");
    platform::testing::ScriptedMidiSystem system;
    system.addPort("KV-51 MIDI");
    Dialog dlg;
    Script script;
    script.then("the dialog", [&] { return dlg.window() != nullptr && dlg.window()->isVisible(); },
                [&] { Click(dlg.control(IDC_INSTRUCTIONS)); });
    // A box (if any) is answered; the request ends with the page opened.
    script.then(
        "the page opened or a box",
        [&] {
            if (QMessageBox* box = dialogtest::TopMessageBox()) {
                journal.noteBox();
                box->button(QMessageBox::Ok)->click();
                return false;
            }
            return journal.count("open ") > 0;
        });
    const QString failure = RunDialog(dlg, script);
    QDesktopServices::unsetUrlHandler("file");
    for (const QString& e : journal.events)
        std::printf("%s\n", e.toLocal8Bit().constData());
    if (!failure.isEmpty())
        std::printf("failure %s\n", failure.toLocal8Bit().constData());
    std::fflush(stdout);
    g_app.m_nChildResult = failure.isEmpty() ? 0 : 1;
}

BOOL TestApp::InitInstance()
{
    if (m_bChild)
        RunChild();
    return FALSE;
}

}  // namespace

class InstructionsDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QDesktopServices::setUrlHandler("file", &m_journal, "openUrl");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    void init() { m_journal.events.clear(); }

    // The page and its pictures go beside the program, whatever its folder is
    // called; the page is opened; nothing is reported.
    void writesBesideTheProgramAndOpensThePage_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain folder") << "tools";
        QTest::newRow("folder with a dot") << "Setup.files";
        QTest::newRow("spaces") << "my tools";
    }
    void writesBesideTheProgramAndOpensThePage()
    {
        QFETCH(QString, folder);
        const QString dir = m_tmp.filePath(folder);
        QVERIFY(QDir().mkpath(dir));
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";
        FolderWatch watch(dir.toStdString());

        platform::testing::ScriptedMidiSystem system;
        system.addPort("KV-51 MIDI");
        Dialog dlg;
        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] { Click(dlg.control(IDC_INSTRUCTIONS)); });
        script.then("the page opened", [&] { return m_journal.count("open ") == 1; });
        QCOMPARE(RunDialog(dlg, script), QString());

        QCOMPARE(m_journal.events, QStringList{"open " + page});
        QCOMPARE(watch.written(), (std::vector<std::string>{"bm_logo.gif", "presetarrowup.gif", "runninglight.gif",
                                                            "reflash.htm"}));
        QString why;
        QVERIFY2(HoldsTheInstructions(dir, page, &why), qPrintable(why));
    }

    // Two requests in a row: the page asked for twice; the second request
    // finds the four files holding the built-in bytes and leaves them be.
    void twoRequestsInARow()
    {
        const QString dir = m_tmp.filePath("twice");
        QVERIFY(QDir().mkpath(dir));
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";
        FolderWatch watch(dir.toStdString());

        platform::testing::ScriptedMidiSystem system;
        system.addPort("KV-51 MIDI");
        Dialog dlg;
        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] { Click(dlg.control(IDC_INSTRUCTIONS)); });
        script.then("the first page", [&] { return m_journal.count("open ") == 1; },
                    [&] { Click(dlg.control(IDC_INSTRUCTIONS)); });
        script.then("the second page", [&] { return m_journal.count("open ") == 2; });
        QCOMPARE(RunDialog(dlg, script), QString());

        QCOMPARE(m_journal.events, (QStringList{"open " + page, "open " + page}));
        const std::vector<std::string> once = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif", "reflash.htm"};
        QCOMPARE(watch.written(), once);
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 4);
        QString why;
        QVERIFY2(HoldsTheInstructions(dir, page, &why), qPrintable(why));
    }

    // A failing export shows the failure box once, and the page is asked for
    // all the same, after the box.
    void aFailureIsReportedOnceAndThePageStillOpened_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("picturesWritten");
        QTest::newRow("program folder cannot hold files") << "folder-is-a-file" << 0;
        QTest::newRow("page fails after the pictures") << "page-is-a-folder" << 3;
    }
    void aFailureIsReportedOnceAndThePageStillOpened()
    {
        QFETCH(QString, setup);
        QFETCH(int, picturesWritten);
        const QString base = m_tmp.filePath(setup);
        QVERIFY(QDir().mkpath(base));
        QString dir = base;
        if (setup == "folder-is-a-file") {
            // A path component that is a regular file: no file can be made
            // below it, not even by root.
            QFile blocker(base + "/lib");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            dir = base + "/lib";
        } else {
            QVERIFY(QDir().mkpath(base + "/reflash.htm"));
        }
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";

        platform::testing::ScriptedMidiSystem system;
        system.addPort("KV-51 MIDI");
        Dialog dlg;
        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] { Click(dlg.control(IDC_INSTRUCTIONS)); });
        AnswerBox(script, m_journal);
        script.then("the page opened", [&] { return m_journal.count("open ") == 1; });
        // A second box would show here.
        script.then("a moment for anything further", [t = std::make_shared<QElapsedTimer>()] {
            if (!t->isValid())
                t->start();
            return t->elapsed() > 200;
        });
        QCOMPARE(RunDialog(dlg, script), QString());

        QCOMPARE(m_journal.events,
                 (QStringList{QString("box %1|%2|error").arg(kFailureCaption, kFailureText), "open " + page}));
        for (int i = 0; i < 3; ++i) {
            const bool written = QFileInfo(dir + "/" + kPictures[i]).isFile();
            QCOMPARE(written, i < picturesWritten);
        }
        if (picturesWritten == 3)
            QCOMPARE(ReadAll(dir + "/runninglight.gif"), Resource(IDR_RUNLIGHT_GIF, RT_RCDATA));
    }

    // F1 and the title bar's help button do what the button does, while a
    // transfer runs, and the transfer goes on.
    void helpRequestsDuringATransfer()
    {
        const QString dir = m_tmp.filePath("help");
        QVERIFY(QDir().mkpath(dir));
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";

        platform::testing::ScriptedMidiSystem system;
        auto device = system.addPort("KV-51 MIDI");
        // The device holds the image until told: the transfer runs as long
        // as the test needs.
        device->completion = platform::testing::ScriptedDevice::Completion::Manual;
        Dialog dlg;
        Script script;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] { Click(dlg.control(IDC_UPDATE)); });
        script.then("the transfer", [&] { return dlg.updateText() == "&Cancel" && device->holdsBlock(); },
                    [&] { QTest::keyClick(dlg.window(), Qt::Key_F1); });
        script.then("the page after F1", [&] { return m_journal.count("open ") == 1; },
                    [] { QWhatsThis::enterWhatsThisMode(); });
        script.then("the page after the help button", [&] { return m_journal.count("open ") == 2; },
                    [&] { device->complete(); });
        // The device's report still reaches the dialog and moves the bar.
        script.then("the transfer going on", [&] { return dlg.updateText() == "&Cancel" && dlg.progress() > 0; });
        const QString failure = RunDialog(dlg, script);
        QVERIFY2(failure.isEmpty(), qPrintable(QString("%1; button %2, progress %3; %4")
                                                   .arg(failure, dlg.updateText())
                                                   .arg(dlg.progress())
                                                   .arg(m_journal.events.join(", "))));

        QCOMPARE(m_journal.events, (QStringList{"open " + page, "open " + page}));
        QVERIFY(!QWhatsThis::inWhatsThisMode());
        QString why;
        QVERIFY2(HoldsTheInstructions(dir, page, &why), qPrintable(why));
        QCOMPARE(device->openCount(), 1);
    }

    // The program as started: the page path comes from the executable's own
    // path, also when it is started through a link in another folder.
    void theProgramsOwnFolderThroughALink()
    {
        const QString dir = m_tmp.filePath("lib/Setup.files");
        const QString bin = m_tmp.filePath("bin");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), dir + "/reflash"));
        QVERIFY(QFile::link("../lib/Setup.files/reflash", bin + "/reflash"));
        FolderWatch watch(dir.toStdString());

        QProcess child;
        child.start(bin + "/reflash", {"--child-instructions"});
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(out + child.readAllStandardError()));

        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), QStringList{"open " + dir + "/reflash.htm"});
        QCOMPARE(watch.written(), (std::vector<std::string>{"bm_logo.gif", "presetarrowup.gif", "runninglight.gif",
                                                            "reflash.htm"}));
        QString why;
        QVERIFY2(HoldsTheInstructions(dir, dir + "/reflash.htm", &why), qPrintable(why));
        QCOMPARE(QDir(bin).entryList(QDir::Files | QDir::System), QStringList{"reflash"});
    }

    // A program in the root folder: the pictures land in the root beside the
    // page (two separators in a row in their paths are fine). The child runs
    // in a mount namespace of its own with a temporary folder as its root.
    void theProgramInTheRootFolder()
    {
        if (::geteuid() != 0)
            QSKIP("a root folder of its own needs a mount namespace (root)");
        QTemporaryDir tmp(QDir::tempPath() + "/reflash-root-XXXXXX");
        QVERIFY(tmp.isValid());
        const QString root = tmp.path();
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), root + "/reflash"));
        const QStringList mounts = {"usr", "etc", "dev", "proc", "sys", "tmp"};
        for (const QString& d : mounts)
            QVERIFY(QDir(root).mkdir(d));
        for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
            const QString target = QFileInfo(QString("/") + link).symLinkTarget();
            if (!target.isEmpty())
                QVERIFY(QFile::link(QDir("/").relativeFilePath(target), root + "/" + link));
        }
        const QString script =
            "set -e\n"
            "for d in usr etc dev proc sys tmp; do mount --rbind \"/$d\" \"$1/$d\"; done\n"
            "exec chroot \"$1\" /reflash --child-instructions\n";
        QProcess child;
        child.start("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, "sh", root});
        QVERIFY(child.waitForFinished(60000));
        // The mounts went with the namespace; never remove through one.
        for (const QString& d : mounts) {
            if (!QDir(root + "/" + d).isEmpty()) {
                tmp.setAutoRemove(false);
                QFAIL(qPrintable(root + "/" + d + " is still mounted; left in place"));
            }
        }
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        if (child.error() == QProcess::FailedToStart || (child.exitCode() != 0 && out.isEmpty()))
            QSKIP(qPrintable("no mount namespace here: " + err));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out + err));

        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), QStringList{"open /reflash.htm"});
        QString why;
        QVERIFY2(HoldsTheInstructions(root, root + "/reflash.htm", &why), qPrintable(why));
    }

    // A program folder the user may not write to (a system-wide install):
    // one failure box, no file, and the page is still asked for.
    void aFolderTheUserCannotWriteTo()
    {
        QTemporaryDir tmp(QDir::tempPath() + "/reflash-ro-XXXXXX");
        QVERIFY(tmp.isValid());
        const QString dir = tmp.filePath("reflash");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), dir + "/reflash"));
        const auto readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                              QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(tmp.path(), readable | QFile::WriteOwner));
        QVERIFY(QFile::setPermissions(dir, readable));

        QProcess child;
        if (::geteuid() == 0) {
            // Root writes anywhere: the request runs as an ordinary user.
            child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", dir + "/reflash",
                                    "--child-instructions"});
        } else {
            child.start(dir + "/reflash", {"--child-instructions"});
        }
        QVERIFY(child.waitForFinished(60000));
        QFile::setPermissions(dir, readable | QFile::WriteOwner);
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        if (child.error() == QProcess::FailedToStart || err.contains("setpriv:"))
            QSKIP(qPrintable("cannot run as another user here: " + err));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out + err));

        QCOMPARE(out.split('\n', Qt::SkipEmptyParts),
                 (QStringList{QString("box %1|%2|error").arg(kFailureCaption, kFailureText),
                              "open " + dir + "/reflash.htm"}));
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{"reflash"});
    }

private:
    QTemporaryDir m_tmp{QDir::tempPath() + "/reflash-instructions-XXXXXX"};
    Journal m_journal;
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--child-instructions") == 0) {
        g_app.m_bChild = true;
        AfxWinMain(1, argv);  // starts as the program does
        return g_app.m_nChildResult;
    }
    QApplication app(argc, argv);
    g_app.SetModulePath(QCoreApplication::applicationFilePath().toStdString());
    InstructionsDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "instructions_dialog_test.moc"
