// The update dialog driven through its window: the real transmitter and MIDI
// output service over a scripted device, short images from a test resource
// table, and a hand-set millisecond clock, so that every wait of the pacing
// is chosen by the test.
#include <QContextMenuEvent>
#include <QLabel>
#include <QWhatsThis>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "tests/support/dialog_harness.h"
#include "tests/support/scripted_session.h"
#include "midi/port_discovery.h"
#include "resources/resource_table.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/win_app.h"

using namespace dialogtest;
using platform::scripted::ScriptedDevice;

namespace {

CWinApp g_testApp;

const std::uint8_t kImage5[] = {0xF0, 0x7D, 0x01, 0x02, 0xF7};

std::vector<std::uint8_t> Bytes(const std::uint8_t* p, std::size_t n) { return {p, p + n}; }

// A dialog whose help requests the test can count.
class HelpCountingDlg : public CReflashDlg {
public:
    int helpRequests = 0;
    BOOL OnHelpInfo(HELPINFO*) override
    {
        ++helpRequests;
        return TRUE;
    }
};

}  // namespace

class ReflashDlgTest : public QObject {
    Q_OBJECT

private:
    ScriptedSession m_session;

    std::shared_ptr<ScriptedDevice> AddManualPort(const char* name = "KV Port") { return m_session.addManualPort(name); }

    // The user picks the item with this text, with the arrow keys.
    static void Pick(QComboBox* ports, const QString& text)
    {
        for (int guard = 0; guard < 20 && ports->currentText() != text; ++guard)
            QTest::keyClick(ports, ports->findText(text) > ports->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
        QCOMPARE(ports->currentText(), text);
    }

    // The device reports the block done when `wait` ms of the transfer's
    // line time are left.
    static void CompleteWithWaitLeft(ScriptedDevice& dev, DWORD sendTime, int wait)
    {
        g_now = sendTime + static_cast<DWORD>(kWholeWaitMs - wait);
        QVERIFY(dev.complete());
    }

private slots:
    void init() { m_session.begin(); }
    void cleanup() { m_session.end(); }

    void initialState()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            QWidget* w = dlg.GetWidget();
            QCOMPARE(w->windowTitle(), QStringLiteral("Brenmark Reflasher"));
            QCOMPARE(qobject_cast<QLabel*>(Control(dlg, IDC_INTRO))->text(),
                     QStringLiteral("This program will update your KV-51 AVR software to ver. 1.4"));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            QVERIFY(Button(dlg, IDC_UPDATE)->isDefault());
            QCOMPARE(Bar(dlg)->minimum(), 0);
            QCOMPARE(Bar(dlg)->maximum(), 100);
            QVERIFY(w->windowFlags() & Qt::WindowContextHelpButtonHint);
            QVERIFY(!(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
            QVERIFY(!w->windowIcon().isNull());
            // Tab order: the port list, Update, Exit, Instructions; the port
            // list has the focus.
            QCOMPARE(w->focusWidget(), Control(dlg, IDC_PORT));
            const int order[] = {IDC_UPDATE, IDC_EXIT, IDC_INSTRUCTIONS, IDC_PORT};
            QWidget* at = Control(dlg, IDC_PORT);
            for (int id : order) {
                at = at->nextInFocusChain();
                while (at->focusPolicy() == Qt::NoFocus)
                    at = at->nextInFocusChain();
                QCOMPARE(at, Control(dlg, id));
            }
            // The label's access key leads to the port list.
            bool found = false;
            for (auto* label : w->findChildren<QLabel*>())
                if (label->text().contains(QStringLiteral("&port"))) {
                    QCOMPARE(label->buddy(), Control(dlg, IDC_PORT));
                    found = true;
                }
            QVERIFY(found);
        });
    }

    void portList_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("technologies");
        QTest::addColumn<int>("select");
        QTest::newRow("no port") << QStringList{} << QList<int>{} << -1;
        QTest::newRow("only synthesizers") << QStringList{"Soft Synth", "FM"} << QList<int>{MOD_SWSYNTH, MOD_FMSYNTH}
                                           << -1;
        QTest::newRow("one port") << QStringList{"KV Port"} << QList<int>{MOD_MIDIPORT} << 0;
        QTest::newRow("several, the last chosen")
            << QStringList{"Port A", "Soft Synth", "Port B", "Router C"}
            << QList<int>{MOD_MIDIPORT, MOD_SWSYNTH, MOD_MIDIPORT, MOD_MAPPER} << 2;
    }

    void portList()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, technologies);
        QFETCH(int, select);
        std::vector<std::shared_ptr<ScriptedDevice>> devs;
        for (qsizetype i = 0; i < names.size(); ++i) {
            devs.push_back(m_session.system().addPort(names[i].toStdString(), static_cast<WORD>(technologies[i])));
            devs.back()->completion = ScriptedDevice::Completion::Manual;
        }
        const std::vector<MidiOutputPort> expected = EnumerateMidiOutputPorts();

        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            QCOMPARE(ports->currentIndex(), 0);
            if (select < 0) {
                QCOMPARE(ports->count(), 1);
                QCOMPARE(ports->itemText(0), QStringLiteral("<No MIDI output port available>"));
                QVERIFY(!Button(dlg, IDC_UPDATE)->isEnabled());
                // Enter presses the default button, which is disabled.
                QTest::keyClick(dlg.GetWidget(), Qt::Key_Return);
                for (auto& d : devs)
                    QCOMPARE(d->openCount(), 0);
                return;
            }
            QCOMPARE(ports->count(), static_cast<int>(expected.size()));
            for (int i = 0; i < ports->count(); ++i) {
                QCOMPARE(ports->itemText(i).toStdString(), expected[i].name);
                QCOMPARE(ports->itemData(i).toULongLong(), qulonglong(expected[i].deviceId));
            }
            QVERIFY(Button(dlg, IDC_UPDATE)->isEnabled());
            ports->setCurrentIndex(select);
            Button(dlg, IDC_UPDATE)->click();
            // Changing the selection during the transfer changes nothing.
            ports->setCurrentIndex(0);
            const std::string chosen = expected[select].name;
            for (auto& d : devs) {
                if (d->name() == chosen) {
                    QCOMPARE(d->received(), (std::vector<std::vector<std::uint8_t>>{Bytes(kImage6, 6)}));
                    QVERIFY(d->isOpen());
                } else {
                    QCOMPARE(d->openCount(), 0);
                }
            }
        });
    }

    // Update while idle: what each outcome of loading and starting shows.
    // While idle the port list follows ports that appear and go: each in its
    // place in device order, the selection kept by port, Update enabled
    // only while there is a port.
    void portListFollowsThePorts()
    {
        auto a = AddManualPort("Port A");
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(RebootNotice());
        auto items = [&] {
            QStringList texts;
            for (int i = 0; i < Ports(dlg)->count(); ++i)
                texts << Ports(dlg)->itemText(i);
            return texts;
        };
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            auto b = AddManualPort("Port B");
            QVERIFY(WaitFor([&] { return ports->count() == 2; }, 5000));
            QCOMPARE(items(), (QStringList{"Port A", "Port B"}));
            QCOMPARE(ports->currentIndex(), 0);

            // The selected port stays selected when another appears before it,
            // and Update goes to it.
            ports->setCurrentIndex(1);
            auto c = m_session.system().insertPort(0, "Port C");
            c->completion = ScriptedDevice::Completion::Manual;
            QVERIFY(WaitFor([&] { return ports->count() == 3; }, 5000));
            QCOMPARE(items(), (QStringList{"Port C", "Port A", "Port B"}));
            QCOMPARE(ports->currentText(), QStringLiteral("Port B"));
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            QVERIFY(b->holdsBlock());
            QCOMPARE(a->openCount() + c->openCount(), 0);

            // During the transfer the list stays as it is, and catches up after it.
            a->unplug();
            auto d = AddManualPort("Port D");
            QTest::qWait(100);
            QCOMPARE(items(), (QStringList{"Port C", "Port A", "Port B"}));
            QVERIFY(b->complete());
            g_now = sendTime + kWholeWaitMs;
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            QCOMPARE(items(), (QStringList{"Port C", "Port B", "Port D"}));
            QCOMPARE(ports->currentText(), QStringLiteral("Port B"));
            QVERIFY(Button(dlg, IDC_UPDATE)->isEnabled());

            // The selected port goes: no other takes its place (the cases
            // are in chosenPortGoes).
            b->unplug();
            QVERIFY(WaitFor([&] { return ports->count() == 3 && ports->itemText(0).startsWith('<'); }, 5000));
            QCOMPARE(items(), (QStringList{"<Port B is no longer available>", "Port C", "Port D"}));
            QCOMPARE(ports->currentIndex(), 0);
            QVERIFY(!Button(dlg, IDC_UPDATE)->isEnabled());
        });
    }

    // The user's choice is never replaced by another port. Each case: the
    // ports there at the start, the user picks one with the keys, then
    // ports go and come; what the list then shows and selects, whether
    // Update is enabled, and where Enter sends the image.
    void chosenPortGoes_data()
    {
        QTest::addColumn<int>("scene");
        QTest::newRow("chosen port goes while idle") << 0;
        QTest::newRow("goes during a transfer, the list catches up after it") << 1;
        QTest::newRow("a transfer fails, the port stays") << 2;
        QTest::newRow("comes back, plugged in again") << 3;
        QTest::newRow("comes back after the user picked another") << 4;
        QTest::newRow("another port comes and goes") << 5;
        QTest::newRow("the last port goes, another comes, it comes back") << 6;
        QTest::newRow("its twin of the same name stays unchosen") << 7;
    }

    void chosenPortGoes()
    {
        QFETCH(int, scene);
        auto a = AddManualPort("Port A");
        auto b = scene == 6 ? nullptr : AddManualPort(scene == 7 ? "Port A" : "Port B");
        auto c = scene == 6 || scene == 7 ? nullptr : AddManualPort("Port C");
        CReflashDlg dlg;
        BoxAnswerer boxes;
        if (scene == 1)
            boxes.expect(ErrorBox("Failed to transmit MIDI data", "MIDI Device Error"));
        if (scene == 2)
            boxes.expect(ErrorBox("Failed to open MIDI output", "MIDI Device Error"));
        auto items = [&] {
            QStringList texts;
            for (int i = 0; i < Ports(dlg)->count(); ++i)
                texts << Ports(dlg)->itemText(i);
            return texts;
        };
        auto placeholderShown = [&] { return Ports(dlg)->itemText(0).startsWith('<'); };
        // Enter, as the user would press it: the default button, if enabled.
        auto pressEnter = [&] { QTest::keyClick(Ports(dlg), Qt::Key_Return); };
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            QPushButton* update = Button(dlg, IDC_UPDATE);
            ports->setFocus();
            QCOMPARE(ports->currentIndex(), 0);
            switch (scene) {
            case 0:
                Pick(ports, "Port B");
                b->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                QCOMPARE(items(), (QStringList{"<Port B is no longer available>", "Port A", "Port C"}));
                QCOMPARE(ports->currentIndex(), 0);
                QVERIFY(!update->isEnabled());
                pressEnter();
                QCOMPARE(a->openCount() + c->openCount(), 0);
                // Picking a port is the way on; the placeholder has done its part.
                Pick(ports, "Port C");
                QCOMPARE(items(), (QStringList{"Port A", "Port C"}));
                QVERIFY(update->isEnabled());
                pressEnter();
                QVERIFY(c->holdsBlock());
                break;
            case 1:
                Pick(ports, "Port B");
                pressEnter();
                QVERIFY(b->holdsBlock());
                b->unplug();
                QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1 && placeholderShown(); }, 5000));
                QCOMPARE(items(), (QStringList{"<Port B is no longer available>", "Port A", "Port C"}));
                QCOMPARE(ports->currentIndex(), 0);
                QVERIFY(!update->isEnabled());
                pressEnter();
                QCOMPARE(a->openCount() + c->openCount(), 0);
                break;
            case 2:
                Pick(ports, "Port C");
                c->failOpen = true;
                pressEnter();
                QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
                QCOMPARE(ports->currentText(), QStringLiteral("Port C"));
                QVERIFY(update->isEnabled());
                QCOMPARE(a->openCount() + b->openCount(), 0);
                break;
            case 3: {
                Pick(ports, "Port B");
                b->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                auto again = AddManualPort("Port B");
                QVERIFY(WaitFor([&] { return !placeholderShown(); }, 5000));
                QCOMPARE(items(), (QStringList{"Port A", "Port C", "Port B"}));
                QCOMPARE(ports->currentText(), QStringLiteral("Port B"));
                QVERIFY(update->isEnabled());
                pressEnter();
                QVERIFY(again->holdsBlock());
                QCOMPARE(a->openCount() + c->openCount(), 0);
                break;
            }
            case 4: {
                Pick(ports, "Port B");
                b->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                Pick(ports, "Port C");
                AddManualPort("Port B");
                QVERIFY(WaitFor([&] { return ports->count() == 3; }, 5000));
                QCOMPARE(items(), (QStringList{"Port A", "Port C", "Port B"}));
                QCOMPARE(ports->currentText(), QStringLiteral("Port C"));
                pressEnter();
                QVERIFY(c->holdsBlock());
                break;
            }
            case 5: {
                Pick(ports, "Port B");
                auto d = AddManualPort("Port D");
                QVERIFY(WaitFor([&] { return ports->count() == 4; }, 5000));
                d->unplug();
                QVERIFY(WaitFor([&] { return ports->count() == 3; }, 5000));
                QCOMPARE(ports->currentText(), QStringLiteral("Port B"));
                QVERIFY(update->isEnabled());
                // While the chosen port is away, others coming and going
                // leave the list waiting for the user.
                b->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                auto e = AddManualPort("Port E");
                QVERIFY(WaitFor([&] { return ports->count() == 4; }, 5000));
                e->unplug();
                QVERIFY(WaitFor([&] { return ports->count() == 3; }, 5000));
                QCOMPARE(items(), (QStringList{"<Port B is no longer available>", "Port A", "Port C"}));
                QCOMPARE(ports->currentIndex(), 0);
                QVERIFY(!update->isEnabled());
                pressEnter();
                QCOMPARE(a->openCount() + c->openCount() + d->openCount() + e->openCount(), 0);
                break;
            }
            case 6: {
                // Selected as the first, without a pick: still the choice.
                a->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                QCOMPARE(items(), (QStringList{"<Port A is no longer available>"}));
                QVERIFY(!update->isEnabled());
                auto z = AddManualPort("Port Z");
                QVERIFY(WaitFor([&] { return ports->count() == 2; }, 5000));
                QCOMPARE(items(), (QStringList{"<Port A is no longer available>", "Port Z"}));
                QCOMPARE(ports->currentIndex(), 0);
                QVERIFY(!update->isEnabled());
                pressEnter();
                QCOMPARE(z->openCount(), 0);
                auto again = AddManualPort("Port A");
                QVERIFY(WaitFor([&] { return !placeholderShown(); }, 5000));
                QCOMPARE(ports->currentText(), QStringLiteral("Port A"));
                QVERIFY(update->isEnabled());
                pressEnter();
                QVERIFY(again->holdsBlock());
                break;
            }
            case 7:
                // Two interfaces of one name: the list tells them apart.
                QCOMPARE(ports->count(), 2);
                a->unplug();
                QVERIFY(WaitFor(placeholderShown, 5000));
                QCOMPARE(ports->count(), 2);
                QCOMPARE(ports->currentIndex(), 0);
                QVERIFY(!update->isEnabled());
                pressEnter();
                QCOMPARE(b->openCount(), 0);
                break;
            }
        });
    }

    // A list that showed no port selects the first port that appears and
    // enables Update; the transfer goes to it.
    void firstPortAppearingInAnEmptyList()
    {
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            QCOMPARE(ports->itemText(0), QStringLiteral("<No MIDI output port available>"));
            QVERIFY(!Button(dlg, IDC_UPDATE)->isEnabled());
            m_session.system().addPort("Soft Synth", MOD_SWSYNTH);
            auto dev = AddManualPort("Port A");
            QVERIFY(WaitFor([&] { return ports->itemText(0) == QStringLiteral("Port A"); }, 5000));
            QCOMPARE(ports->count(), 1);
            QCOMPARE(ports->currentIndex(), 0);
            QVERIFY(Button(dlg, IDC_UPDATE)->isEnabled());
            Button(dlg, IDC_UPDATE)->click();
            QVERIFY(dev->holdsBlock());
        });
    }

    // Port names as they are: a control character shows as a visible
    // escape, never as layout; a name the closed list cuts is whole in its
    // tooltip and accessible description, and in its item's tooltip.
    void portNamesShownAsTheyAre_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("cut");
        QTest::newRow("line break") << QByteArray("KV\nPort") << QStringLiteral("KV\\nPort") << false;
        QTest::newRow("tab") << QByteArray("ta\tb:in") << QStringLiteral("ta\\tb:in") << false;
        QTest::newRow("escape and delete") << QByteArray("a\x1b[2Jb\x7f") << QStringLiteral("a\\x1B[2Jb\\x7F") << false;
        QTest::newRow("next line, U+0085") << QByteArray("a\xc2\x85z") << QStringLiteral("a\\u0085z") << false;
        QTest::newRow("line separator, U+2028") << QByteArray("a\xe2\x80\xa8z") << QStringLiteral("a\\u2028z") << false;
        QTest::newRow("plain") << QByteArray("KV-51 MIDI 1") << QStringLiteral("KV-51 MIDI 1") << false;
        const QByteArray longName = "KV-51 USB MIDI Interface, the one on the studio's second desk, next to the window, MIDI 1";
        QTest::newRow("long") << longName << QString::fromLatin1(longName) << true;
    }

    void portNamesShownAsTheyAre()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QFETCH(bool, cut);
        auto dev = AddManualPort(name.constData());
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            QCOMPARE(ports->count(), 1);
            const QString text = ports->itemText(0);
            QCOMPARE(text, shown);
            for (QChar ch : text)
                QVERIFY2(ch.isPrint(), qPrintable(QStringLiteral("U+%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'))));
            QCOMPARE(ports->itemData(0, Qt::ToolTipRole).toString(), shown);
            QCOMPARE(ports->toolTip(), cut ? shown : QString());
            QCOMPARE(ports->accessibleDescription(), cut ? shown : QString());
            // The placeholder for the port once it has gone names it the same way.
            dev->unplug();
            QVERIFY(WaitFor([&] { return ports->itemText(0).startsWith('<'); }, 5000));
            QCOMPARE(ports->itemText(0), "<" + shown + " is no longer available>");
        });
    }

    void updateFromIdle_data()
    {
        QTest::addColumn<int>("imageSize");  // 0: no image resource at all
        QTest::addColumn<int>("fault");      // 0 none, 1 open, 2 prepare, 3 long message
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("buttonAfter");
        QTest::addColumn<int>("barAfter");
        const QString failedLoad = "Failed to load application image.";
        QTest::newRow("image of 5 bytes") << 5 << 0 << failedLoad << "Internal error" << int(QMessageBox::NoIcon)
                                          << "&Update" << 37;
        QTest::newRow("no image") << 0 << 0 << failedLoad << "Internal error" << int(QMessageBox::NoIcon) << "&Update"
                                  << 37;
        QTest::newRow("device cannot be opened") << 6 << 1 << "Failed to open MIDI output" << "MIDI Device Error"
                                                 << int(QMessageBox::Critical) << "&Update" << 37;
        QTest::newRow("block not prepared") << 6 << 2 << "Failed to initialize MIDI buffers" << "MIDI Device Error"
                                            << int(QMessageBox::Critical) << "&Update" << 37;
        QTest::newRow("block refused") << 6 << 3 << "Failed to initialize MIDI buffers" << "MIDI Device Error"
                                       << int(QMessageBox::Critical) << "&Update" << 37;
        QTest::newRow("transfer starts") << 6 << 0 << QString() << QString() << 0 << "&Cancel" << 0;
    }

    void updateFromIdle()
    {
        QFETCH(int, imageSize);
        QFETCH(int, fault);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        QFETCH(int, icon);
        QFETCH(QString, buttonAfter);
        QFETCH(int, barAfter);
        std::vector<resources::ResourceEntry> table;
        if (imageSize == 5)
            table.push_back({IDR_IMAGE, RT_RCDATA, kImage5, sizeof kImage5});
        else if (imageSize == 6)
            table.push_back({IDR_IMAGE, RT_RCDATA, kImage6, sizeof kImage6});
        resources::ScopedResourceTable resources(table);
        auto dev = AddManualPort();
        dev->failOpen = fault == 1;
        dev->refusePrepareFrom = fault == 2 ? 0 : -1;
        dev->refuseLongMsgFrom = fault == 3 ? 0 : -1;

        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            if (!text.isEmpty())
                boxes.expect({text, caption, QMessageBox::Ok, QMessageBox::Icon(icon), QMessageBox::Ok});
            RunDialog(dlg, boxes, [&] {
                Bar(dlg)->setValue(37);
                Button(dlg, IDC_UPDATE)->click();
                QVERIFY(boxes.allAnswered());
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), buttonAfter);
                QCOMPARE(Bar(dlg)->value(), barAfter);
                QCOMPARE(dev->isOpen(), text.isEmpty());
                QVERIFY(!TimerArmed(dlg));
            });
            QCOMPARE(boxes.seen(), text.isEmpty() ? 0 : 1);
        }
        // The dialog object took the device with it.
        QVERIFY(!dev->isOpen());
    }

    // The wait left when the device reports the block: an advance at once,
    // or one timer of min(wait, 300) ms.
    void pacing_data()
    {
        QTest::addColumn<int>("wait");
        QTest::addColumn<int>("timerMs");  // 0: advance at once
        QTest::newRow("line time over") << -40 << 0;
        QTest::newRow("exactly over") << 0 << 0;
        QTest::newRow("1 ms") << 1 << 1;
        QTest::newRow("150 ms") << 150 << 150;
        QTest::newRow("300 ms") << 300 << 300;
        QTest::newRow("301 ms") << 301 << 300;
        QTest::newRow("the whole wait") << kWholeWaitMs << 300;
    }

    void pacing()
    {
        QFETCH(int, wait);
        QFETCH(int, timerMs);
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(RebootNotice());
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            CompleteWithWaitLeft(*dev, sendTime, wait);
            if (timerMs == 0) {
                QVERIFY(WaitFor([&] { return boxes.seen() == 1; }, 5000));
                QVERIFY(PacingTimer(dlg) == nullptr);
            } else {
                QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
                QCOMPARE(PacingTimer(dlg)->interval(), timerMs);
                QCOMPARE(PacingTimer(dlg)->timerType(), Qt::PreciseTimer);
                QCOMPARE(boxes.seen(), 0);
                g_now = sendTime + kWholeWaitMs;
            }
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            QVERIFY(!dev->isOpen());
        });
    }

    void notificationWhileTimerArmedIsIgnored()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            CompleteWithWaitLeft(*dev, sendTime, kWholeWaitMs);
            // The test clock stands still, so each 300 ms tick finds the wait
            // left and arms the timer again. A round in which this thread was
            // held past a tick cannot tell a re-arm from that: it is measured
            // again.
            bool measured = false;
            for (int round = 0; round < 5 && !measured; ++round) {
                QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
                QSignalSpy ticks(PacingTimer(dlg), &QTimer::timeout);
                QTest::qWait(40);
                const int before = PacingTimer(dlg)->remainingTime();
                for (int i = 0; i < 3; ++i)
                    PostMessage(dlg.GetSafeHwnd(), WM_TRANSMITTER_NOTIFY, 0, 0);
                QCoreApplication::processEvents();
                const int after = PacingTimer(dlg)->remainingTime();
                if (!ticks.isEmpty())
                    continue;
                QVERIFY(before < 280);
                // Re-arming would have started the 300 ms over.
                QVERIFY2(after <= before, qPrintable(QStringLiteral("%1 ms left, then %2").arg(before).arg(after)));
                measured = true;
            }
            QVERIFY2(measured, "every round was held past a tick");
            QCOMPARE(dlg.GetWidget()->findChildren<QTimer*>(QStringLiteral("timer 0")).size(), 1);
        });
    }

    // A full transfer paced by the timer: 99 % while the line time runs, then
    // the notice, with the device closed only once it is dismissed; then the
    // next transfer from the keyboard.
    void completion()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        bool openWhileShown = false;
        boxes.expect(RebootNotice(0, [&] { openWhileShown = dev->isOpen(); }));
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            QCOMPARE(Bar(dlg)->value(), 0);
            CompleteWithWaitLeft(*dev, sendTime, 400);
            // The 300 ms tick finds 100 ms left: 99 %, and the timer again.
            QVERIFY(WaitFor([&] { return Bar(dlg)->value() == 99; }, 5000));
            QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
            QCOMPARE(boxes.seen(), 0);
            g_now = sendTime + kWholeWaitMs;
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            QVERIFY(openWhileShown);
            QVERIFY(!dev->isOpen());
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            QCOMPARE(Bar(dlg)->value(), 99);
            QCOMPARE(dev->received(), (std::vector<std::vector<std::uint8_t>>{Bytes(kImage6, 6)}));
            // The button keeps its access keys: Alt+U starts the next
            // transfer, and Alt+C then asks to cancel it.
            // Access keys act in the active window; with no window manager
            // here, the test gives the dialog back its activation.
            dlg.GetWidget()->activateWindow();
            QVERIFY(WaitFor([&] { return dlg.GetWidget()->isActiveWindow(); }, 5000));
            QTest::keyClick(dlg.GetWidget(), Qt::Key_U, Qt::AltModifier);
            QVERIFY(WaitFor([&] { return dev->openCount() == 2; }, 5000));
            QVERIFY(dev->isOpen());
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Cancel"));
            boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes));
            QTest::keyClick(dlg.GetWidget(), Qt::Key_C, Qt::AltModifier);
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 2; }, 5000));
            QVERIFY(!dev->isOpen());
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
        });
    }

    // A device that tells what it has played: the bar follows the line while
    // the device holds the block (the dialog pumps on the transmitter's
    // notifications), stays below 99 until it is done, and one notice ends it.
    void progressFollowsTheLine()
    {
        // 2,812 bytes: 1,000 ms of line time.
        std::vector<std::uint8_t> image(2812, 0x11);
        image.front() = 0xF0;
        image.back() = 0xF7;
        m_session.useImage(image.data(), image.size());
        auto dev = AddManualPort();
        dev->tellsBytesPlayed = true;
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(RebootNotice(100));
        std::vector<int> shown;
        RunDialog(dlg, boxes, [&] {
            QObject::connect(Bar(dlg), &QProgressBar::valueChanged, [&](int value) { shown.push_back(value); });
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            for (int tenth = 1; tenth <= 10; ++tenth) {
                g_now = sendTime + static_cast<DWORD>(100 * tenth);
                const int expected = tenth == 10 ? 98 : 10 * tenth;
                QVERIFY2(WaitFor([&] { return Bar(dlg)->value() == expected; }, 5000),
                         qPrintable(QStringLiteral("at %1 ms: %2").arg(100 * tenth).arg(Bar(dlg)->value())));
            }
            QVERIFY(dev->holdsBlock());
            QVERIFY(dev->complete());
            QVERIFY(WaitFor([&] { return Bar(dlg)->value() == 99; }, 5000));
            g_now = sendTime + 1500;
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            QTest::qWait(350);  // a stray tick would bring a second notice
            QCOMPARE(boxes.seen(), 1);
            QVERIFY(!dev->isOpen());
        });
        QVERIFY(std::is_sorted(shown.begin(), shown.end()));
        QCOMPARE(shown.back(), 99);
    }

    void transmitFailure()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(ErrorBox("Failed to transmit MIDI data", "MIDI Device Error"));
        RunDialog(dlg, boxes, [&] {
            Button(dlg, IDC_UPDATE)->click();
            Bar(dlg)->setValue(12);
            dev->unplug();
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            QCOMPARE(Bar(dlg)->value(), 12);
            QVERIFY(!dev->isOpen());
        });
    }

    void cancel_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("answered No") << false;
        QTest::newRow("answered Yes") << true;
    }

    void cancel()
    {
        QFETCH(bool, yes);
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(Question("Do you really want to cancel?", yes ? QMessageBox::Yes : QMessageBox::No));
        if (!yes)
            boxes.expect(RebootNotice());
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            CompleteWithWaitLeft(*dev, sendTime, 200);
            QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
            Button(dlg, IDC_UPDATE)->click();
            QCOMPARE(boxes.seen(), 1);
            if (yes) {
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
                QCOMPARE(Bar(dlg)->value(), 0);
                QVERIFY(!dev->isOpen());
                // The armed timer runs out and its tick does nothing.
                QVERIFY(TimerArmed(dlg));
                g_now = sendTime + kWholeWaitMs;
                QVERIFY(WaitFor([&] { return !TimerArmed(dlg); }, 5000));
                QTest::qWait(50);
                QCOMPARE(boxes.seen(), 1);
                QCOMPARE(dev->openCount(), 1);
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            } else {
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Cancel"));
                QVERIFY(dev->isOpen());
                QVERIFY(TimerArmed(dlg));
                g_now = sendTime + kWholeWaitMs;
                QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 2; }, 5000));
                QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            }
        });
    }

    // Boxes keep the transfer going: it completes while the cancel question
    // is open, the notice comes up above the question, and a Yes afterwards
    // finds the dialog idle.
    void transferCompletesWhileQuestionIsOpen()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        DWORD sendTime = 0;
        boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes, 400));
        boxes.expect(RebootNotice());
        RunDialog(dlg, boxes, [&] {
            sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            CompleteWithWaitLeft(*dev, sendTime, 150);
            QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
            g_now = sendTime + kWholeWaitMs;
            Button(dlg, IDC_UPDATE)->click();  // the question; the notice opens above it
            QCOMPARE(boxes.seen(), 2);
            QVERIFY(boxes.allAnswered());
            QVERIFY(!dev->isOpen());
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            QCOMPARE(Bar(dlg)->value(), 0);
            QCOMPARE(dev->received(), (std::vector<std::vector<std::uint8_t>>{Bytes(kImage6, 6)}));
        });
    }

    // Cancel while the timer is armed and start again at once: the old
    // arming and the new one are one timer, so one advance and one notice
    // (two timers would both tick, the second while the notice is open).
    void cancelAndRestart()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes));
        boxes.expect(RebootNotice(200));
        RunDialog(dlg, boxes, [&] {
            DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            CompleteWithWaitLeft(*dev, sendTime, kWholeWaitMs);
            QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
            QTest::qWait(100);
            Button(dlg, IDC_UPDATE)->click();  // Cancel, Yes
            sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();  // Update
            QVERIFY(dev->isOpen());
            CompleteWithWaitLeft(*dev, sendTime, kWholeWaitMs);
            // The new arming restarts the 300 ms (or, wrongly, adds a timer).
            QVERIFY(WaitFor(
                [&] {
                    return PacingTimer(dlg)->remainingTime() > 250 ||
                           dlg.GetWidget()->findChildren<QTimer*>().size() > 1;
                },
                5000));
            g_now = sendTime + kWholeWaitMs;
            QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 2; }, 5000));
            QTest::qWait(400);
            QCOMPARE(boxes.seen(), 2);
            QCOMPARE(dev->openCount(), 2);
            QCOMPARE(dlg.GetWidget()->findChildren<QTimer*>().size(), 1);
        });
    }

    // A notification posted before a close reaches an idle dialog: the
    // advance it leads to finds nothing open and sets the bar to 0.
    void staleNotificationWhileIdle_data()
    {
        QTest::addColumn<bool>("afterCompletion");
        QTest::newRow("after completion (line free)") << true;
        QTest::newRow("after cancel (line time left)") << false;
    }

    void staleNotificationWhileIdle()
    {
        QFETCH(bool, afterCompletion);
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        if (afterCompletion)
            boxes.expect(RebootNotice());
        else
            boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes));
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            if (afterCompletion) {
                CompleteWithWaitLeft(*dev, sendTime, 100);
                QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
                QTest::qWait(150);  // the tick: 99 %, then the timer again
                g_now = sendTime + kWholeWaitMs;
                QVERIFY(WaitFor([&] { return boxes.allAnswered() && boxes.seen() == 1; }, 5000));
            } else {
                Button(dlg, IDC_UPDATE)->click();  // Cancel, Yes
                Bar(dlg)->setValue(55);
            }
            QVERIFY(!dev->isOpen());
            PostMessage(dlg.GetSafeHwnd(), WM_TRANSMITTER_NOTIFY, 0, 0);
            QVERIFY(WaitFor([&] { return Bar(dlg)->value() == 0; }, 5000));
            QVERIFY(WaitFor([&] { return !TimerArmed(dlg); }, 5000));
            QCOMPARE(boxes.seen(), 1);
            QCOMPARE(dev->openCount(), 1);
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
        });
    }

    // Pump returns 99 with a millisecond left and posts two notifications;
    // the first finds the line free and completes the transfer at once. The
    // second, dispatched while the notice is open, must not bring a second
    // advance and a second notice.
    void secondNotificationDuringNoticeIsIgnored()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(RebootNotice(150));
        RunDialog(dlg, boxes, [&] {
            const DWORD sendTime = g_now;
            Button(dlg, IDC_UPDATE)->click();
            // The moment the bar shows 99, both notifications are queued; the
            // line time then runs out before they are handled.
            QObject::connect(Bar(dlg), &QProgressBar::valueChanged, [&](int value) {
                if (value == 99)
                    g_now = sendTime + kWholeWaitMs;
            });
            CompleteWithWaitLeft(*dev, sendTime, 1);
            QVERIFY(WaitFor([&] { return boxes.seen() >= 1 && boxes.allAnswered(); }, 5000));
            QTest::qWait(50);
            QCOMPARE(boxes.seen(), 1);
            QCOMPARE(Bar(dlg)->value(), 99);
            QVERIFY(!dev->isOpen());
        });
    }

    void exitButton_data()
    {
        QTest::addColumn<bool>("transfer");
        QTest::addColumn<QList<int>>("answers");  // to "Do you really want to exit?"
        QTest::addColumn<bool>("ends");
        QTest::newRow("idle: no question") << false << QList<int>{} << true;
        QTest::newRow("transfer, No") << true << QList<int>{QMessageBox::No} << false;
        QTest::newRow("transfer, No then Yes") << true << QList<int>{QMessageBox::No, QMessageBox::Yes} << true;
    }

    void exitButton()
    {
        QFETCH(bool, transfer);
        QFETCH(QList<int>, answers);
        QFETCH(bool, ends);
        auto dev = AddManualPort();
        INT_PTR result = 0;
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            for (int a : answers)
                boxes.expect(Question("Do you really want to exit?", QMessageBox::StandardButton(a)));
            bool stillOpen = false;
            result = RunDialog(
                dlg, boxes,
                [&] {
                if (transfer)
                    Button(dlg, IDC_UPDATE)->click();
                for (int i = 0; i < std::max<qsizetype>(1, answers.size()); ++i)
                    Button(dlg, IDC_EXIT)->click();
                QCoreApplication::processEvents();
                stillOpen = dlg.GetWidget()->isVisible();
                if (transfer && !ends) {
                    QVERIFY(dev->isOpen());
                    QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Cancel"));
                }
            },
                !ends);
            QCOMPARE(boxes.seen(), static_cast<int>(answers.size()));
            if (ends) {
                // The posted quit ends the modal loop: DoModal gives -1.
                QCOMPARE(result, INT_PTR(-1));
                QCOMPARE(AfxGetApp()->ExitInstance(), 0);
            } else {
                QVERIFY(stillOpen);
                QCOMPARE(result, INT_PTR(IDCANCEL));
            }
        }
        if (ends)
            ClearPostedQuit();
        QVERIFY(!dev->isOpen());
    }

    // Escape, a close request (the close box; Alt+F4 reaches a window the
    // same way) and the window menu's Close: while idle they end the dialog
    // at once; during a transfer they ask as Exit does. No keeps the transfer
    // going, and it completes under the question; Yes ends the dialog.
    void waysOut_data()
    {
        QTest::addColumn<int>("how");  // 0 Escape, 1 close request, 2 window menu Close
        QTest::addColumn<bool>("transfer");
        QTest::addColumn<int>("answer");  // to "Do you really want to exit?"
        const char* const ways[] = {"Escape", "close request", "window menu Close"};
        for (int how = 0; how < 3; ++how) {
            QTest::addRow("%s, idle", ways[how]) << how << false << 0;
            QTest::addRow("%s, transfer, No", ways[how]) << how << true << int(QMessageBox::No);
            QTest::addRow("%s, transfer, Yes", ways[how]) << how << true << int(QMessageBox::Yes);
        }
    }

    void waysOut()
    {
        QFETCH(int, how);
        QFETCH(bool, transfer);
        QFETCH(int, answer);
        const bool ends = !transfer || answer == QMessageBox::Yes;
        auto dev = AddManualPort();
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            DWORD sendTime = 0;
            bool openUnderQuestion = false;
            if (transfer) {
                ExpectedBox question = Question("Do you really want to exit?", QMessageBox::StandardButton(answer), 300);
                question.whileOpen = [&] {
                    openUnderQuestion = dev->isOpen();
                    // The line time runs out while the question is open.
                    if (answer == QMessageBox::No)
                        g_now = sendTime + kWholeWaitMs;
                };
                boxes.expect(question);
                if (answer == QMessageBox::No)
                    boxes.expect(RebootNotice());
            }
            const int expectedBoxes = !transfer ? 0 : answer == QMessageBox::No ? 2 : 1;
            const INT_PTR result = RunDialog(dlg, boxes, [&] {
                QWidget* w = dlg.GetWidget();
                if (transfer) {
                    sendTime = g_now;
                    Button(dlg, IDC_UPDATE)->click();
                    CompleteWithWaitLeft(*dev, sendTime, 300);
                    QVERIFY(WaitFor([&] { return TimerArmed(dlg); }, 5000));
                }
                if (how == 0) {
                    QTest::keyClick(w, Qt::Key_Escape);
                } else if (how == 1) {
                    w->windowHandle()->close();
                } else {
                    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
                    QCoreApplication::sendEvent(w, &menuEvent);
                    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                    QVERIFY(menu != nullptr);
                    for (QAction* a : menu->actions())
                        if (a->text().startsWith(QStringLiteral("&Close")))
                            a->trigger();
                    menu->close();
                }
                QVERIFY(WaitFor([&] { return boxes.seen() == expectedBoxes && boxes.allAnswered(); }, 5000));
                QVERIFY(WaitFor([&] { return w->isVisible() != ends; }, 5000));
                QVERIFY(w->isVisible() != ends);
                if (!ends) {
                    // The whole image went out and the dialog is idle again.
                    QVERIFY(!dev->isOpen());
                    QCOMPARE(dev->received(), (std::vector<std::vector<std::uint8_t>>{Bytes(kImage6, 6)}));
                    QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
                }
            }, !ends);
            QCOMPARE(result, INT_PTR(IDCANCEL));
            QCOMPARE(boxes.seen(), expectedBoxes);
            QCOMPARE(openUnderQuestion, transfer);
        }
        QVERIFY(!dev->isOpen());
    }

    // The window menu: Move, Close, a separator and the About entry, from
    // the right mouse button, the Menu key and Shift+F10.
    void windowMenu_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("right mouse button") << 0;
        QTest::newRow("Menu key") << 1;
        QTest::newRow("Shift+F10") << 2;
    }

    void windowMenu()
    {
        QFETCH(int, how);
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        bool aboutShown = false;
        RunDialog(dlg, boxes, [&] {
            QWidget* w = dlg.GetWidget();
            if (how == 0) {
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), w->mapToGlobal(QPoint(5, 5)));
                QCoreApplication::sendEvent(w, &menuEvent);
            } else if (how == 1) {
                QTest::keyClick(w->focusWidget(), Qt::Key_Menu);
            } else {
                QTest::keyClick(w->focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
            }
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu != nullptr);
            const QList<QAction*> actions = menu->actions();
            QCOMPARE(actions.size(), 4);
            QCOMPARE(actions[0]->text(), QStringLiteral("&Move"));
            QVERIFY(actions[1]->text().startsWith(QStringLiteral("&Close")));
            QVERIFY(actions[2]->isSeparator());
            QCOMPARE(actions[3]->text(), QStringLiteral("&About Reflash..."));
            // The About box runs modally over the dialog; close it when seen.
            QTimer closer;
            QObject::connect(&closer, &QTimer::timeout, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (modal != nullptr && modal != w && modal->windowTitle() == QStringLiteral("About Reflasher")) {
                    aboutShown = true;
                    modal->close();
                }
            });
            closer.start(5);
            actions[3]->trigger();
            menu->close();
            QVERIFY(WaitFor([&] { return aboutShown; }, 5000));
            QVERIFY(w->isVisible());
        });
        QVERIFY(aboutShown);
    }

    // F1 and the title bar's help button are help requests, also during a
    // transfer, each answered once, by the dialog. The help button's request
    // comes from the window system to the application, which then tells each
    // top-level window; the port list's popup, once opened, is one more.
    void helpRequests_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("F1") << 0;
        QTest::newRow("help button, from the window system") << 1;
        QTest::newRow("help button, What's This mode") << 2;
    }

    void helpRequests()
    {
        QFETCH(int, how);
        auto dev = AddManualPort();
        HelpCountingDlg dlg;
        BoxAnswerer boxes;
        RunDialog(dlg, boxes, [&] {
            Ports(dlg)->showPopup();
            Ports(dlg)->hidePopup();
            Button(dlg, IDC_UPDATE)->click();
            if (how == 0) {
                QTest::keyClick(dlg.GetWidget()->focusWidget(), Qt::Key_F1);
            } else if (how == 1) {
                QCoreApplication::postEvent(qApp, new QEvent(QEvent::EnterWhatsThisMode));
            } else {
                QWhatsThis::enterWhatsThisMode();
            }
            QVERIFY(WaitFor([&] { return dlg.helpRequests > 0; }, 5000));
            // A second answer would be queued by now.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            QCOMPARE(dlg.helpRequests, 1);
            QVERIFY(!QWhatsThis::inWhatsThisMode());
            QVERIFY(dev->isOpen());
        });
    }

    // The questions that stop a running update take No unless Yes is
    // chosen on purpose: No is the default (Enter) and the Escape and close
    // answer; Yes needs Tab then Enter, Alt+Y or a click.
    void questionKeys_data()
    {
        QTest::addColumn<bool>("exit");     // Exit's question, else Cancel's
        QTest::addColumn<int>("keys");      // 0 Enter, 1 Escape, 2 close, 3 Tab Enter, 4 Alt+Y
        QTest::addColumn<bool>("stops");    // Yes: the transfer is cancelled or the dialog ends
        QTest::newRow("cancel: Enter") << false << 0 << false;
        QTest::newRow("cancel: Escape") << false << 1 << false;
        QTest::newRow("cancel: close") << false << 2 << false;
        QTest::newRow("cancel: Tab, Enter") << false << 3 << true;
        QTest::newRow("cancel: Alt+Y") << false << 4 << true;
        QTest::newRow("exit: Enter") << true << 0 << false;
        QTest::newRow("exit: Escape") << true << 1 << false;
        QTest::newRow("exit: Tab, Enter") << true << 3 << true;
    }

    void questionKeys()
    {
        QFETCH(bool, exit);
        QFETCH(int, keys);
        QFETCH(bool, stops);
        auto dev = AddManualPort();
        const char* text = exit ? "Do you really want to exit?" : "Do you really want to cancel?";
        INT_PTR result = 0;
        {
            CReflashDlg dlg;
            BoxAnswerer boxes;
            // Answered by the keys, long before the answerer would.
            boxes.expect(Question(text, QMessageBox::Yes, 20000));
            QString focusedFirst;
            result = RunDialog(
                dlg, boxes,
                [&] {
                    Button(dlg, IDC_UPDATE)->click();
                    QTimer::singleShot(50, [&] {
                        QMessageBox* box = TopMessageBox();
                        QVERIFY(box != nullptr);
                        QWidget* focused = box->focusWidget();
                        focusedFirst = qobject_cast<QAbstractButton*>(focused)->text();
                        if (keys == 0) {
                            QTest::keyClick(focused, Qt::Key_Return);
                        } else if (keys == 1) {
                            QTest::keyClick(focused, Qt::Key_Escape);
                        } else if (keys == 2) {
                            box->close();
                        } else if (keys == 3) {
                            QTest::keyClick(focused, Qt::Key_Tab);
                            QTest::keyClick(box->focusWidget(), Qt::Key_Return);
                        } else {
                            QTest::keyClick(focused, Qt::Key_Y, Qt::AltModifier);
                        }
                    });
                    Button(dlg, exit ? IDC_EXIT : IDC_UPDATE)->click();
                    QCoreApplication::processEvents();
                    QVERIFY(TopMessageBox() == nullptr);
                    if (!exit) {
                        QCOMPARE(dev->isOpen(), !stops);
                        QCOMPARE(Button(dlg, IDC_UPDATE)->text(), stops ? QStringLiteral("&Update") : QStringLiteral("&Cancel"));
                    }
                },
                !(exit && stops));
            QCOMPARE(boxes.seen(), 1);
            QCOMPARE(focusedFirst, QStringLiteral("&No"));
            QCOMPARE(result, INT_PTR(exit && stops ? -1 : IDCANCEL));
        }
        if (exit && stops)
            ClearPostedQuit();
    }

    // A held Return repeats its press: only the fresh press counts. It
    // starts the transfer once, and in the question it answers nothing
    // while it repeats.
    void heldReturnPressesOnce()
    {
        auto dev = AddManualPort();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        auto repeat = [](QWidget* to, int times) {
            for (int i = 0; i < times && to != nullptr; ++i) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
                QApplication::sendEvent(to, &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
                QApplication::sendEvent(to, &release);
            }
        };
        bool openWhileRepeating = false;
        RunDialog(dlg, boxes, [&] {
            QComboBox* ports = Ports(dlg);
            ports->setFocus();
            QTest::keyPress(ports, Qt::Key_Return);
            QVERIFY(dev->holdsBlock());
            // Any box now is unexpected, and fails the test.
            repeat(ports, 10);
            QTest::keyRelease(ports, Qt::Key_Return);
            QCOMPARE(boxes.seen(), 0);
            QCOMPARE(dev->openCount(), 1);
            QVERIFY(dev->isOpen());

            boxes.expect(Question("Do you really want to cancel?", QMessageBox::Yes, 20000));
            QTimer::singleShot(50, [&] {
                QMessageBox* box = TopMessageBox();
                QVERIFY(box != nullptr);
                repeat(box->focusWidget(), 10);
                openWhileRepeating = box->isVisible();
                QTest::keyRelease(box->focusWidget(), Qt::Key_Return);  // let go at last
                QTest::keyClick(box->focusWidget(), Qt::Key_Return);    // a fresh press: No
            });
            QTest::keyPress(ports, Qt::Key_Return);
            QVERIFY(openWhileRepeating);
            QVERIFY(dev->isOpen());
            QCOMPARE(dev->openCount(), 1);
            QCOMPARE(boxes.seen(), 1);
        });
    }
};

QTEST_MAIN(ReflashDlgTest)
#include "reflash_dlg_test.moc"
