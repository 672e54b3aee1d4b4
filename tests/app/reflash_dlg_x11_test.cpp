// Alt+F4 as a user presses it: a real X server (Xvfb), a real window manager
// (openbox, whose Alt+F4 closes the active window) and a key typed through
// the X server's test extension (xdotool). The window manager turns the key
// into a close request, which during a transfer must ask first.
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <vector>

#include "tests/support/dialog_harness.h"
#include "tests/support/scripted_session.h"
#include "resources/resource_table.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/win_app.h"

using namespace dialogtest;
using platform::scripted::ScriptedDevice;

namespace {

CWinApp g_testApp;

}  // namespace

class ReflashDlgX11Test : public QObject {
    Q_OBJECT

private:
    QProcess m_wm;
    QTemporaryDir m_dir;

    // Typed into the active window, as from the keyboard.
    static bool Keys(const char* keys)
    {
        return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)}) == 0;
    }

    // Alt+F4 closes the window the window manager holds active, which it
    // announces on the root window only once it has handled the focus
    // change. Qt sees its window active first, so a key typed at that moment
    // can find the window manager with no window to close.
    static bool ActiveForWm(QWidget* w)
    {
        if (!w->isActiveWindow())
            return false;
        QProcess active;
        active.start(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
        if (!active.waitForFinished(5000) || active.exitCode() != 0)
            return false;
        return active.readAllStandardOutput().trimmed().toULongLong() == w->winId();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == "xcb", "run under xvfb-run with QT_QPA_PLATFORM=xcb");
        QVERIFY(!QStandardPaths::findExecutable("xdotool").isEmpty());
        QVERIFY(m_dir.isValid());
        // openbox runs its start-up command once it manages the screen.
        const QString ready = m_dir.filePath("wm-ready");
        m_wm.start(QStringLiteral("openbox"), {QStringLiteral("--startup"), "touch " + ready});
        QVERIFY2(m_wm.waitForStarted(10000), "openbox did not start");
        QVERIFY2(WaitFor([&] { return QFile::exists(ready); }, 20000), "openbox did not take the screen");
        platform::scripted::SetTestClock([] { return g_now.load(); });
    }

    void cleanupTestCase()
    {
        platform::scripted::SetTestClock(nullptr);
        m_wm.terminate();
        if (!m_wm.waitForFinished(5000))
            m_wm.kill();
    }

    // During a transfer Alt+F4 asks. No keeps the transfer going and it
    // completes under the question; Alt+U then starts the next one, Alt+C
    // cancels it, and Alt+F4 while idle ends the dialog at once. Yes ends it.
    void altF4_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No, then Alt+F4 while idle") << false;
        QTest::newRow("Yes") << true;
    }

    void altF4()
    {
        QFETCH(bool, yes);
        platform::scripted::ScriptedMidiSystem system;
        resources::ScopedResourceTable resources({{IDR_IMAGE, RT_RCDATA, kImage6, sizeof kImage6}});
        auto dev = system.addPort("KV Port");
        dev->completion = ScriptedDevice::Completion::Manual;
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            DWORD sendTime = 0;
            bool openUnderQuestion = false;
            ExpectedBox question =
                Question("Do you really want to exit?", yes ? QMessageBox::Yes : QMessageBox::No, 300);
            question.whileOpen = [&] {
                openUnderQuestion = dev->isOpen();
                if (!yes)
                    g_now = sendTime + kWholeWaitMs;
            };
            boxes.expect(question);
            if (!yes)
                boxes.expect(RebootNotice());
            // Close requests that reached the dialog's window, so that a key
            // without a question says whether the window manager sent one.
            struct CloseCounter : QObject {
                int closes = 0;
                bool eventFilter(QObject*, QEvent* e) override
                {
                    if (e->type() == QEvent::Close)
                        ++closes;
                    return false;
                }
            } closes;
            const INT_PTR result = RunDialog(
                dlg, boxes,
                [&] {
                    QWidget* w = dlg.GetWidget();
                    w->installEventFilter(&closes);
                    QVERIFY(WaitFor([&] { return ActiveForWm(w); }, 10000));
                    sendTime = g_now;
                    Button(dlg, IDC_UPDATE)->click();
                    QVERIFY(dev->complete());
                    // Every key goes to the window the window manager holds
                    // active at that moment, also the first after the click.
                    QVERIFY(WaitFor([&] { return ActiveForWm(w); }, 10000));
                    QVERIFY(Keys("alt+F4"));
                    QVERIFY2(WaitFor([&] { return boxes.seen() == (yes ? 1 : 2) && boxes.allAnswered(); }, 10000),
                             qPrintable(QStringLiteral("%1 boxes seen, %2 close requests reached the dialog")
                                            .arg(boxes.seen())
                                            .arg(closes.closes)));
                    if (yes) {
                        QVERIFY(WaitFor([&] { return !w->isVisible(); }, 10000));
                        return;
                    }
                    QVERIFY(w->isVisible());
                    QVERIFY(!dev->isOpen());
                    QCOMPARE(dev->received(),
                             (std::vector<std::vector<std::uint8_t>>{{kImage6, kImage6 + sizeof kImage6}}));
                    // The Update button keeps its access keys: Alt+U starts the
                    // next transfer, Alt+C asks to cancel it.
                    QVERIFY(WaitFor([&] { return ActiveForWm(w); }, 10000));
                    QVERIFY(Keys("alt+u"));
                    QVERIFY(WaitFor([&] { return dev->openCount() == 2; }, 10000));
                    boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes));
                    QVERIFY(Keys("alt+c"));
                    QVERIFY(WaitFor([&] { return boxes.seen() == 3 && boxes.allAnswered(); }, 10000));
                    QVERIFY(!dev->isOpen());
                    // Idle now: no question.
                    QVERIFY(WaitFor([&] { return ActiveForWm(w); }, 10000));
                    QVERIFY(Keys("alt+F4"));
                    QVERIFY(WaitFor([&] { return !w->isVisible(); }, 10000));
                },
                false);
            QCOMPARE(result, INT_PTR(IDCANCEL));
            QVERIFY(openUnderQuestion);
            QCOMPARE(boxes.seen(), yes ? 1 : 3);
        }
        QVERIFY(!dev->isOpen());
    }

    // Return held down on the port list: the X server repeats it many times
    // a second. The first press starts the transfer; the repeats neither ask
    // to cancel it nor answer anything.
    void heldReturn()
    {
        platform::scripted::ScriptedMidiSystem system;
        resources::ScopedResourceTable resources({{IDR_IMAGE, RT_RCDATA, kImage6, sizeof kImage6}});
        auto dev = system.addPort("KV Port");
        dev->completion = ScriptedDevice::Completion::Manual;
        // Counts the repeats the X server made, before anything else sees them.
        struct RepeatCounter : QObject {
            int repeats = 0;
            int presses = 0;
            bool eventFilter(QObject* o, QEvent* e) override
            {
                if (e->type() == QEvent::KeyPress && o->isWidgetType())
                    ++(static_cast<QKeyEvent*>(e)->isAutoRepeat() ? repeats : presses);
                return false;
            }
        } counter;
        CReflashDlg dlg;
        BoxAnswerer boxes;  // any box is unexpected
        RunDialog(dlg, boxes, [&] {
            QWidget* w = dlg.GetWidget();
            QVERIFY(WaitFor([&] { return w->isActiveWindow(); }, 10000));
            Ports(dlg)->setFocus();
            qApp->installEventFilter(&counter);
            QProcess hold;
            hold.start(QStringLiteral("xdotool"), {"keydown", "Return", "sleep", "1.5", "keyup", "Return"});
            QVERIFY(WaitFor([&] { return hold.state() == QProcess::NotRunning; }, 10000));
            QVERIFY(WaitFor([&] { return dev->openCount() > 0; }, 5000));
            QTest::qWait(200);  // what the X server still had queued
            qApp->removeEventFilter(&counter);
            qInfo("presses %d, repeats %d", counter.presses, counter.repeats);
            QCOMPARE(dev->openCount(), 1);
            QVERIFY(dev->isOpen());
            QCOMPARE(boxes.seen(), 0);
        });
        qInfo("the X server repeated Return %d times", counter.repeats);
        if (counter.repeats == 0)
            QSKIP("the X server made no repeats");
    }
};

QTEST_MAIN(ReflashDlgX11Test)
#include "reflash_dlg_x11_test.moc"
