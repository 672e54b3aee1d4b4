// The whole built-in image through the update dialog to a private JACK
// server, checked byte for byte at a receiver of its own.
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <memory>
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
            QCOMPARE(Bar(dlg)->value(), 99);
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
