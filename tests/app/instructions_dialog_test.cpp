// The Instructions button, F1 and the title bar's help button of the update
// dialog, run in its real modal loop. A file-URL handler stands in for the
// desktop's viewer; the files are real, in temporary folders.
//
// Run with --child-instructions, the binary is the program under test
// itself: it starts as the program does (the page path from its own path),
// presses Instructions once and prints what it saw.
#include <memory>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWhatsThis>

#include <unistd.h>

#include "tests/support/folder_watch.h"
#include "instructions_harness.h"

using namespace instructionstest;

namespace {

// The answer to any message box: OK.
Script& AnswerBox(Script& script, Journal& journal)
{
    return script.then(
        "a message box", [] { return dialogtest::TopMessageBox() != nullptr; }, [&journal] { journal.answerBox(); });
}

QString Why(const QString& dir) { return CheckInstructions(dir.toStdString()); }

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
    // called; the page is opened; nothing is reported. Asked for again, the
    // page opens again, and the second request finds the four files holding
    // the built-in bytes and leaves them be.
    void writesBesideTheProgramAndOpensThePage_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("requests");
        QTest::newRow("plain folder") << "tools" << 1;
        QTest::newRow("folder with a dot") << "Setup.files" << 1;
        QTest::newRow("spaces") << "my tools" << 1;
        QTest::newRow("two requests in a row") << "twice" << 2;
    }
    void writesBesideTheProgramAndOpensThePage()
    {
        QFETCH(QString, folder);
        QFETCH(int, requests);
        const QString dir = m_tmp.filePath(folder);
        QVERIFY(QDir().mkpath(dir));
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";
        FolderWatch watch(dir.toStdString());

        Session s;
        const auto ask = [&] { Click(s.dlg.control(IDC_INSTRUCTIONS)); };
        s.script.then("the dialog", [&] { return s.dlg.window() != nullptr; }, ask);
        for (int n = 1; n <= requests; ++n)
            s.script.then(QString("page %1 opened").arg(n), [&, n] { return m_journal.opened() == n; },
                          n < requests ? Script::Action(ask) : Script::Action());
        QCOMPARE(RunDialog(s.dlg, s.script), QString());

        QCOMPARE(m_journal.events, QList<QByteArray>(requests, Opened(page)));
        QCOMPARE(watch.written(), (std::vector<std::string>{"bm_logo.gif", "presetarrowup.gif", "runninglight.gif",
                                                            "reflash.htm"}));
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 4);
        const QString why = Why(dir);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // A failing export shows the failure box once; after it the page is
    // asked for only when an earlier request's page is there to be shown,
    // never a missing or an empty one.
    void aFailureIsReportedOnceAndOnlyAPageThereIsOpened_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("picturesWritten");
        QTest::addColumn<bool>("opened");
        QTest::newRow("program folder cannot hold files") << "folder-is-a-file" << 0 << false;
        QTest::newRow("page fails after the pictures") << "page-is-a-folder" << 3 << false;
        QTest::newRow("a picture fails, an earlier page stays") << "earlier-page" << 1 << true;
        QTest::newRow("a picture fails, an earlier page is empty") << "earlier-empty-page" << 1 << false;
    }
    void aFailureIsReportedOnceAndOnlyAPageThereIsOpened()
    {
        QFETCH(QString, setup);
        QFETCH(int, picturesWritten);
        QFETCH(bool, opened);
        const QString base = m_tmp.filePath(setup);
        QVERIFY(QDir().mkpath(base));
        QString dir = base;
        const QByteArray earlier = setup == "earlier-page" ? "<html>an earlier page</html>" : "";
        if (setup == "folder-is-a-file") {
            // A path component that is a regular file: no file can be made
            // below it, not even by root.
            QFile blocker(base + "/lib");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            dir = base + "/lib";
        } else if (setup == "page-is-a-folder") {
            QVERIFY(QDir().mkpath(base + "/reflash.htm"));
        } else {
            QVERIFY(QDir().mkpath(base + "/presetarrowup.gif"));  // the second picture fails
            QFile page(base + "/reflash.htm");
            QVERIFY(page.open(QIODevice::WriteOnly));
            QCOMPARE(page.write(earlier), earlier.size());
        }
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";

        Session s;
        s.script.then("the dialog", [&] { return s.dlg.window() != nullptr; },
                      [&] { Click(s.dlg.control(IDC_INSTRUCTIONS)); });
        AnswerBox(s.script, m_journal);
        if (opened)
            s.script.then("the page opened", [&] { return m_journal.opened() == 1; });
        // A second box, or a page asked for, would show here.
        s.script.then("a moment for anything further", [t = std::make_shared<QElapsedTimer>()] {
            if (!t->isValid())
                t->start();
            return t->elapsed() > 200;
        });
        QCOMPARE(RunDialog(s.dlg, s.script), QString());

        QCOMPARE(m_journal.events,
                 opened ? (QList<QByteArray>{kFailureBox, Opened(page)}) : QList<QByteArray>{kFailureBox});
        for (int i = 0; i < 3; ++i) {
            const bool written = QFileInfo(dir + "/" + kPictures[i]).isFile();
            QCOMPARE(written, i < picturesWritten);
        }
        if (picturesWritten == 3)
            QCOMPARE(ReadAll((dir + "/runninglight.gif").toStdString()), Resource(IDR_RUNLIGHT_GIF, RT_RCDATA));
        if (setup.startsWith("earlier"))
            QCOMPARE(ReadAll(page.toStdString()), earlier);
    }

    // F1 and the title bar's help button do what the button does, while a
    // transfer runs, and the transfer goes on.
    void helpRequestsDuringATransfer()
    {
        const QString dir = m_tmp.filePath("help");
        QVERIFY(QDir().mkpath(dir));
        g_app.SetModulePath((dir + "/reflash").toStdString());
        const QString page = dir + "/reflash.htm";

        Session s;
        auto& device = s.device;
        auto& dlg = s.dlg;
        auto& script = s.script;
        // The device holds the image until told: the transfer runs as long
        // as the test needs.
        device->completion = platform::scripted::ScriptedDevice::Completion::Manual;
        script.then("the dialog", [&] { return dlg.window() != nullptr; }, [&] { Click(dlg.control(IDC_UPDATE)); });
        script.then("the transfer", [&] { return dlg.updateText() == "&Cancel" && device->holdsBlock(); },
                    [&] { QTest::keyClick(dlg.window(), Qt::Key_F1); });
        script.then("the page after F1", [&] { return m_journal.opened() == 1; },
                    [] { QWhatsThis::enterWhatsThisMode(); });
        script.then("the page after the help button", [&] { return m_journal.opened() == 2; },
                    [&] { device->complete(); });
        // The device's report still reaches the dialog and moves the bar.
        script.then("the transfer going on", [&] { return dlg.updateText() == "&Cancel" && dlg.progress() > 0; });
        const QString failure = RunDialog(dlg, script);
        QVERIFY2(failure.isEmpty(), qPrintable(QString("%1; button %2, progress %3; %4")
                                                   .arg(failure, dlg.updateText())
                                                   .arg(dlg.progress())
                                                   .arg(QString::fromUtf8(m_journal.events.join(", ")))));

        QCOMPARE(m_journal.events, (QList<QByteArray>{Opened(page), Opened(page)}));
        QVERIFY(!QWhatsThis::inWhatsThisMode());
        const QString why = Why(dir);
        QVERIFY2(why.isEmpty(), qPrintable(why));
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
        child.start(bin + "/reflash", {kChildByButton});
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(out + child.readAllStandardError()));

        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), QStringList{"open " + dir + "/reflash.htm"});
        QCOMPARE(watch.written(), (std::vector<std::string>{"bm_logo.gif", "presetarrowup.gif", "runninglight.gif",
                                                            "reflash.htm"}));
        const QString why = Why(dir);
        QVERIFY2(why.isEmpty(), qPrintable(why));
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
        const QString script = QString("set -e\n"
                                       "for d in usr etc dev proc sys tmp; do mount --rbind \"/$d\" \"$1/$d\"; done\n"
                                       "exec chroot \"$1\" /reflash %1\n")
                                   .arg(kChildByButton);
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
        const QString why = Why(root);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    // A program folder the user may not write to (a system-wide install
    // without the page beside it): one failure box, no file, and no missing
    // page asked for.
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
                                    kChildByButton});
        } else {
            child.start(dir + "/reflash", {kChildByButton});
        }
        QVERIFY(child.waitForFinished(60000));
        QFile::setPermissions(dir, readable | QFile::WriteOwner);
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        if (child.error() == QProcess::FailedToStart || err.contains("setpriv:"))
            QSKIP(qPrintable("cannot run as another user here: " + err));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out + err));

        QCOMPARE(out.split('\n', Qt::SkipEmptyParts), QStringList{QString::fromUtf8(kFailureBox)});
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{"reflash"});
    }

private:
    QTemporaryDir m_tmp{QDir::tempPath() + "/reflash-instructions-XXXXXX"};
    Journal m_journal;
};

int main(int argc, char** argv)
{
    if (const int child = RunAsChild(argc, argv); child >= 0)
        return child;
    QApplication app(argc, argv);
    g_app.SetModulePath(QCoreApplication::applicationFilePath().toStdString());
    InstructionsDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "instructions_dialog_test.moc"
