// The Instructions button on a real X display (Xvfb) with the desktop's own
// way of opening a page: no viewer to be found, a viewer that cannot be
// started, and one that starts. Each case runs in a child process of its
// own, since Qt remembers the viewer it found first.
//
// Run with --child DIR, the binary is the program: its page goes into DIR,
// it presses Instructions once, answers every box with OK and prints what it
// saw, one line each ("box CAPTION|TEXT|ICON", newlines in TEXT as \n).
#include <cstdio>
#include <cstring>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "app/reflash_dlg.h"
#include "tests/support/dialog_harness.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/win_app.h"

using dialogtest::Script;

namespace {

CWinApp g_app;

int RunChild(const QString& dir)
{
    g_app.SetModulePath(QFile::encodeName(dir + "/reflash").toStdString());
    platform::scripted::ScriptedMidiSystem system;
    system.addPort("KV-51 MIDI");
    dialogtest::ObservedReflashDlg dlg;
    QStringList seen;
    bool handled = false;
    Script script;
    script.then("the dialog", [&] { return dlg.window() != nullptr && dlg.window()->isVisible(); },
                [&] {
                    QTest::mouseClick(dlg.control(IDC_INSTRUCTIONS), Qt::LeftButton);
                    handled = true;
                });
    script.then("the request handled", [&] {
        if (QMessageBox* box = dialogtest::TopMessageBox()) {
            const char* icon = box->icon() == QMessageBox::Critical ? "error" : "other";
            QString text = box->text();
            text.replace('\n', "\\n");
            seen << QString("box %1|%2|%3").arg(box->windowTitle(), text, icon);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            return false;
        }
        return handled;
    });
    script.then("the dialog ends", [] { return true; }, [&dlg] { dlg.EndDialog(IDCANCEL); });
    g_app.m_pMainWnd = &dlg;
    script.start();
    dlg.DoModal();
    g_app.m_pMainWnd = nullptr;
    for (const QString& line : seen)
        std::printf("%s\n", line.toLocal8Bit().constData());
    if (!script.failure().isEmpty())
        std::printf("failure %s\n", script.failure().toLocal8Bit().constData());
    std::fflush(stdout);
    return script.failure().isEmpty() ? 0 : 1;
}

void WriteScript(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    QVERIFY(f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
}

}  // namespace

class InstructionsViewerTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under xvfb-run with QT_QPA_PLATFORM=xcb");
    }

    // Without a viewer the user is told so, once, with the page's full path;
    // with one, nothing is shown and the viewer gets the page.
    void whenThePageCannotBeOpened_data()
    {
        QTest::addColumn<QString>("viewer");  // what PATH offers as xdg-open
        QTest::addColumn<bool>("opens");
        QTest::newRow("no viewer on PATH") << "none" << false;
        QTest::newRow("viewer that cannot be started") << "broken" << false;
        QTest::newRow("viewer that starts") << "working" << true;
    }

    void whenThePageCannotBeOpened()
    {
        QFETCH(QString, viewer);
        QFETCH(bool, opens);
        const QString dir = m_tmp.filePath(viewer + " folder");
        const QString bin = m_tmp.filePath(viewer + "-bin");
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QDir().mkpath(bin));
        const QString record = m_tmp.filePath(viewer + "-opened");
        if (viewer == "broken") {
            // Found and executable, but its interpreter does not exist.
            WriteScript(bin + "/xdg-open", "#!/nonexistent/interpreter\n");
        } else if (viewer == "working") {
            WriteScript(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$REFLASH_TEST_OPENED\"\n");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only this folder: no other viewer, and no desktop's own opener.
        env.insert("PATH", bin);
        env.insert("REFLASH_TEST_OPENED", record);
        for (const char* var : {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION",
                                "BROWSER"})
            env.remove(var);
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {"--child", dir});
        QVERIFY(child.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out + err));

        const QString page = dir + "/reflash.htm";
        QVERIFY(QFileInfo(page).isFile());
        if (opens) {
            QCOMPARE(out, QString());
            // The viewer is started, not waited for.
            QElapsedTimer clock;
            clock.start();
            while (QFileInfo(record).size() == 0 && clock.elapsed() < 10000)
                QTest::qWait(10);
            QFile in(record);
            QVERIFY(in.open(QIODevice::ReadOnly));
            QCOMPARE(QUrl(QString::fromLocal8Bit(in.readAll().trimmed())).toLocalFile(), page);
        } else {
            QCOMPARE(out.split('\n', Qt::SkipEmptyParts),
                     QStringList{"box Instructions...|The instructions page could not be opened. "
                                 "Open it in your browser:\\n" +
                                 page + "|error"});
            QVERIFY(!QFileInfo::exists(record));
        }
    }

private:
    QTemporaryDir m_tmp{QDir::tempPath() + "/reflash-viewer-XXXXXX"};
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
        return RunChild(QFile::decodeName(argv[2]));
    InstructionsViewerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "instructions_viewer_test.moc"
