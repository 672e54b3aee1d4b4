// The whole built-in image through the update dialog to a private JACK
// server, checked byte for byte at a receiver of its own.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/builtin_image.h"
#include "tests/support/dialog_harness.h"
#include "jack_server.h"
#include "recorder.h"

using namespace dialogtest;

using testsupport::BuiltInImage;

class ReflashDlgJackTest : public QObject {
    Q_OBJECT

private slots:
    // A program that found no server lists one that comes later (jackd, or
    // PipeWire's daemon under pw-jack), or one that was stopped when it
    // looked and resumes, while its window goes on answering.
    void serverThatComesLaterIsListed_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("the server starts") << false;
        QTest::newRow("a stopped server resumes") << true;
    }

    void serverThatComesLaterIsListed()
    {
        QFETCH(bool, stopped);
        // No server where the clients of this process look.
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
        setenv("JACK_DEFAULT_SERVER", ("reflash-none-" + std::to_string(getpid())).c_str(), 1);
        std::unique_ptr<jacktest::TestServer> server;
        std::unique_ptr<jacktest::Recorder> recorder;
        if (stopped) {
            server = jacktest::StartTestServer();
            recorder = std::make_unique<jacktest::Recorder>(jacktest::UniqueClientName("reflash-later"));
            server->pause();
        }

        CReflashDlg dlg;
        BoxAnswerer boxes;
        qint64 listedAfterMs = -1;
        qint64 longestGapMs = 0;
        RunDialog(dlg, boxes, [&] {
            QCOMPARE(Ports(dlg)->itemText(0), QStringLiteral("<No MIDI output port available>"));
            QVERIFY(!Button(dlg, IDC_UPDATE)->isEnabled());
            if (stopped) {
                server->resume();
            } else {
                server = jacktest::StartTestServer();
                recorder = std::make_unique<jacktest::Recorder>(jacktest::UniqueClientName("reflash-later"));
            }
            const QString port = QString::fromStdString(recorder->portName());
            QElapsedTimer clock;
            clock.start();
            qint64 last = 0;
            const bool listed = WaitFor(
                [&] {
                    const qint64 now = clock.elapsed();
                    longestGapMs = std::max(longestGapMs, now - last);
                    last = now;
                    return Ports(dlg)->findText(port) >= 0;
                },
                15000);
            listedAfterMs = clock.elapsed();
            QVERIFY2(listed, qPrintable(port + " is not listed"));
            QVERIFY(Button(dlg, IDC_UPDATE)->isEnabled());
        });
        qInfo("%s: listed %lld ms after the server was there; the window's longest wait meanwhile %lld ms",
              stopped ? "resumed" : "started", static_cast<long long>(listedAfterMs),
              static_cast<long long>(longestGapMs));
        // The window never waits for the server: a listing on its thread that
        // did would hold it for up to a second.
        QVERIFY(longestGapMs < 900);
        recorder.reset();
        server.reset();
    }

    // Receivers that come and go in bursts: once the changes have been
    // told, the list is what the server has, never a port that went.
    void listAfterABurstIsTheFinalState()
    {
        auto server = jacktest::StartTestServer();
        CReflashDlg dlg;
        BoxAnswerer boxes;
        QStringList staleAtEnd;
        RunDialog(dlg, boxes, [&] {
            auto listed = [&] {
                QStringList names;
                for (int i = 0; i < Ports(dlg)->count(); ++i)
                    if (!Ports(dlg)->itemText(i).startsWith('<'))
                        names << Ports(dlg)->itemText(i);
                names.sort();
                return names;
            };
            for (int round = 0; round < 8; ++round) {
                std::vector<std::unique_ptr<jacktest::Recorder>> receivers;
                for (int i = 0; i < 5; ++i)
                    receivers.push_back(std::make_unique<jacktest::Recorder>(
                        jacktest::UniqueClientName("reflash-burst-" + std::to_string(round) + "-" + std::to_string(i))));
                // All but the first go at once; the rest of the burst may
                // come before the dialog has listed its start.
                const QString kept = QString::fromStdString(receivers.front()->portName());
                receivers.resize(round % 2 == 0 ? 1 : 0);
                const QStringList expected = round % 2 == 0 ? QStringList{kept} : QStringList{};
                const bool settled = WaitFor([&] { return listed() == expected; }, 5000);
                if (!settled)
                    staleAtEnd << listed().join(", ");
                QVERIFY2(settled, qPrintable(QStringLiteral("round %1 lists %2").arg(round).arg(listed().join(", "))));
            }
        });
        QVERIFY(staleAtEnd.isEmpty());
    }

    void wholeImageReachesJackPort()
    {
        const std::vector<std::uint8_t> image = BuiltInImage();
        QVERIFY(image.size() > 6);
        jacktest::JackServer server;
        jacktest::Recorder recorder;
        const QString port = QString::fromStdString(recorder.portName());

        CReflashDlg dlg;
        BoxAnswerer boxes;
        boxes.expect(RebootNotice());
        qint64 elapsedMs = 0;
        RunDialog(dlg, boxes, [&] {
            const int index = Ports(dlg)->findText(port);
            QVERIFY2(index >= 0, qPrintable(port + " is not listed"));
            Ports(dlg)->setCurrentIndex(index);
            QElapsedTimer clock;
            clock.start();
            Button(dlg, IDC_UPDATE)->click();
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Cancel"));
            QVERIFY(WaitFor([&] { return boxes.seen() == 1; }, 30000));
            elapsedMs = clock.elapsed();
            QVERIFY(WaitFor([&] { return boxes.allAnswered(); }, 5000));
            QCOMPARE(Button(dlg, IDC_UPDATE)->text(), QStringLiteral("&Update"));
            // 99 once the evidence of the end is in during the final wait
            // (the scripted dialog tests hold that to the millisecond); a
            // longer period, or a loaded machine that wakes the watcher late,
            // brings that evidence after it.
            QVERIFY(Bar(dlg)->value() >= 98);
        });
        // The line model's 9,752 ms for the whole image, plus 500 ms.
        qInfo("Update to reboot notice: %lld ms", static_cast<long long>(elapsedMs));
        QVERIFY(elapsedMs >= 10252 - 5);
        QVERIFY(WaitFor([&] { return recorder.byteCount() >= image.size(); }, 2000));
        QCOMPARE(recorder.bytes(), image);
        QCOMPARE(recorder.dropped(), std::uint64_t(0));
    }
};

QTEST_MAIN(ReflashDlgJackTest)
#include "reflash_dlg_jack_test.moc"
