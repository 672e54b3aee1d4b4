// The application object running the update dialog as the program does:
// InitInstance with theApp, ended by Exit or Escape, leaving nothing behind:
// no window, no open device, no settings file.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/reflash_app.h"
#include "tests/support/dialog_harness.h"
#include "resources/resource_table.h"
#include "platform/midiout/scripted/scripted_midi.h"

using namespace dialogtest;
using platform::scripted::ScriptedDevice;

namespace {

// Runs theApp through its whole modal life inside one test process and looks at what remains
// afterwards. Each test gets a scripted MIDI port and a small image resource from init, then hands
// RunProgram an action that a timer performs on the dialog once InitInstance has it on screen.
// Message boxes raised on the way are dealt with by a BoxAnswerer, which the test questions at the
// end. main wraps all tests in a temporary home folder and scans it after the application object
// is gone.
const std::uint8_t kImage[] = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};

// The update dialog while it runs modally.
QWidget* RunningDialog()
{
    // This is the topmost modal widget, so while a message box covers the update dialog the
    // caption differs and the result is null.
    QWidget* w = QApplication::activeModalWidget();
    return w != nullptr && w->windowTitle() == QStringLiteral("Brenmark Reflasher") ? w : nullptr;
}

QPushButton* ButtonOf(QWidget* dialog, int id)
{
    // The first button whose dlgCtrlId property equals the id wins. The tests use the result
    // without a null check, so an id must belong to a button of the dialog.
    for (auto* b : dialog->findChildren<QPushButton*>())
        if (b->property("dlgCtrlId").toInt() == id)
            return b;
    return nullptr;
}

}  // namespace

class AppRunTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<platform::scripted::ScriptedMidiSystem> m_system;
    std::unique_ptr<resources::ScopedResourceTable> m_resources;
    std::shared_ptr<ScriptedDevice> m_dev;

    // Runs InitInstance; `drive` acts on the running dialog.
    BOOL RunProgram(const std::function<void(QWidget*)>& drive, BoxAnswerer&)
    {
        // Set before drive is called, because drive may enter a nested modal loop in which the
        // poll timer keeps firing and would otherwise start the action again.
        bool driven = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* dialog = RunningDialog();
            if (dialog == nullptr || driven)
                return;
            driven = true;
            // A failed comparison returns from this lambda only: drive is then skipped, and the
            // dialog stays up until the watchdog closes it.
            QCOMPARE(theApp.m_pMainWnd != nullptr, true);
            QCOMPARE(theApp.m_pMainWnd->GetWidget(), dialog);
            drive(dialog);
        });
        poll.start(5);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            if (QWidget* dialog = RunningDialog())
                dialog->close();
        });
        watchdog.start(20000);
        // Blocks until the dialog has ended, so both timers must already be running by now.
        const BOOL result = theApp.InitInstance();
        // QVERIFY expands to a return without a value, which a function returning BOOL can't
        // contain, hence the lambda around it.
        [&] { QVERIFY(driven); }();
        return result;
    }

private slots:
    void init()
    {
        m_system = std::make_unique<platform::scripted::ScriptedMidiSystem>();
        m_dev = m_system->addPort("KV Port");
        // With manual completion a block stays held until complete() is called. No test here calls
        // it, so a started transfer is still under way when Escape arrives.
        m_dev->completion = ScriptedDevice::Completion::Manual;
        m_resources = std::make_unique<resources::ScopedResourceTable>(
            std::vector<resources::ResourceEntry>{{IDR_IMAGE, RT_RCDATA, kImage, sizeof kImage}});
    }

    void cleanup()
    {
        // Released in the reverse order of init, with the port dropped before the system that
        // supplied it.
        m_resources.reset();
        m_dev.reset();
        m_system.reset();
    }

    void names()
    {
        theApp.SetModulePath(QCoreApplication::applicationFilePath().toStdString());
        // The expected name is fixed, so the test executable has to be called app_run_test.
        QCOMPARE(QString::fromLocal8Bit(theApp.m_pszAppName), QStringLiteral("app_run_test"));
        QCOMPARE(QString::fromLocal8Bit(theApp.m_pszHelpFilePath), QCoreApplication::applicationFilePath() + ".HLP");
        QCOMPARE(AfxGetApp(), static_cast<CWinApp*>(&theApp));
    }

    // Exit while idle: no question, the program ends with status 0.
    void exitWhileIdle()
    {
        BoxAnswerer boxes;
        const BOOL result = RunProgram([](QWidget* dialog) { ButtonOf(dialog, IDC_EXIT)->click(); }, boxes);
        // In MFC's convention FALSE from InitInstance means that no main message loop follows; the
        // program goes straight to its exit.
        QCOMPARE(result, FALSE);
        QCOMPARE(theApp.ExitInstance(), 0);
        QVERIFY(theApp.m_pMainWnd == nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->windowTitle()));
        // No box was expected, and a box that did appear would be answered and counted, so the
        // count has to be checked.
        QCOMPARE(boxes.seen(), 0);
        // A quit still pending would make Qt turn away the modal loop of the next test.
        ClearPostedQuit();
    }

    // Escape during a transfer asks first; Yes ends the program, and the
    // device is closed before InitInstance returns.
    void escapeDuringTransfer()
    {
        BoxAnswerer boxes;
        bool openUnderQuestion = false;
        ExpectedBox question = Question("Do you really want to exit?", QMessageBox::Yes);
        // Sampled while the question is on screen, to show that asking alone doesn't close the
        // device.
        question.whileOpen = [&] { openUnderQuestion = m_dev->isOpen(); };
        boxes.expect(question);
        const BOOL result = RunProgram(
            [&](QWidget* dialog) {
                ButtonOf(dialog, IDC_UPDATE)->click();
                QVERIFY(m_dev->isOpen());
                QTest::keyClick(dialog, Qt::Key_Escape);
            },
            boxes);
        QCOMPARE(result, FALSE);
        QVERIFY(openUnderQuestion);
        QVERIFY(!m_dev->isOpen());
        QCOMPARE(m_dev->openCount(), 1);
        QVERIFY(theApp.m_pMainWnd == nullptr);
        QCOMPARE(boxes.seen(), 1);
        QVERIFY2(boxes.problems().isEmpty(), qPrintable(boxes.problems().join('\n')));
    }
};

int main(int argc, char** argv)
{
    // Every place a settings file could go points into one empty folder,
    // which must still be empty at the end.
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(var, home.path().toLocal8Bit());
    int status = 0;
    {
        // Created after the environment is changed, so that Qt sees the temporary folder from its
        // start, and destroyed with this block, so that files written during teardown are found by
        // the scan below.
        QApplication app(argc, argv);
        AppRunTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    // Hidden entries are included because settings usually live under dot names. Folders count
    // too, so even an empty one fails the run.
    QDirIterator it(home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        std::fprintf(stderr, "FAIL: the program left %s\n", qPrintable(it.next()));
        status = 1;
    }
    return status;
}

#include "app_run_test.moc"
