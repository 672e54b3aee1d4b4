// Figures of the update dialog with the full built-in image and a private
// JACK server: start-up to a shown dialog, time from Update to the reboot
// notice against the line model's minimum (goal: at most 10 ms over), Start
// alone on the window's thread (goal: at most 5 ms), the longest gap in the
// window's event loop during a transfer and while the notice is dismissed
// and the device closed (goal: at most 5 ms), the distinct positions of the
// progress bar, the process's CPU time over the transfer, and peak memory.
// Prints; never fails on a slow machine.
//
// The receiver (reflash-recorder) runs as a process of its own, so that this
// process holds only the dialog and the MIDI output layer. Odd runs measure
// time and CPU with nothing else on the window thread; even runs add a 1 ms
// probe timer whose late ticks show how long the event loop was held up.
//
//   dialog_transfer_bench [runs]     (QT_QPA_PLATFORM=offscreen without a display)

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "app/reflash_dlg.h"
#include "jack_server.h"
#include "platform/ui/win_app.h"
#include "tests/support/cpu_time.h"

using Clock = std::chrono::steady_clock;
using testsupport::CpuSeconds;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long VmHWMKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Calls back when a top-level window with this title is first shown.
class ShowWatch : public QObject {
public:
    ShowWatch(QString title, std::function<void(QWidget*)> onShown) : m_title(std::move(title)), m_onShown(std::move(onShown))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && !m_shown) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w != nullptr && w->isWindow() && w->windowTitle() == m_title) {
                m_shown = true;
                m_onShown(w);
            }
        }
        return false;
    }

private:
    QString m_title;
    std::function<void(QWidget*)> m_onShown;
    bool m_shown = false;
};

struct Receiver {
    QProcess process;
    QString port;
    bool start()
    {
        process.start(QStringLiteral(REFLASH_RECORDER), {QStringLiteral("--expect-image")});
        if (!process.waitForStarted(5000))
            return false;
        while (process.waitForReadyRead(5000)) {
            const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("listening on "))) {
                port = line.mid(13);
                return true;
            }
        }
        return false;
    }
    QString stop()
    {
        process.terminate();
        process.waitForFinished(5000);
        return QString::fromLocal8Bit(process.readAll()).trimmed().replace('\n', QStringLiteral("; "));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    // The start-up dialog's client would stay with that server.
    jacktest::RefuseAServerAlreadyThere("dialog_transfer_bench");

    // Start-up with no MIDI system, as on a fresh machine: from the Qt
    // application's creation to the dialog on screen.
    const auto t0 = Clock::now();
    QApplication app(argc, argv);
    CWinApp winApp;
    winApp.SetModulePath(QCoreApplication::applicationFilePath().toStdString());
    {
        CReflashDlg dlg;
        winApp.m_pMainWnd = &dlg;
        ShowWatch shown(QStringLiteral("Brenmark Reflasher"), [&](QWidget*) {
            std::printf("start-up to a shown dialog, no MIDI system: %.1f ms; peak memory (VmHWM) %ld KiB\n",
                        Ms(Clock::now() - t0), VmHWMKiB());
            QTimer::singleShot(0, [&] { dlg.EndDialog(IDCANCEL); });
        });
        dlg.DoModal();
        winApp.m_pMainWnd = nullptr;
    }

    std::unique_ptr<jacktest::JackServer> server;
    try {
        server = std::make_unique<jacktest::JackServer>();
    } catch (const std::exception& e) {
        std::printf("no JACK server: %s\n", e.what());
        return 0;
    }

    std::printf("update dialog, the full image to a JACK port, %d run(s)\n", runs);
    std::printf("line model minimum from Update to the notice: 10252 ms (goal: at most 10 ms over, never under)\n");
    for (int run = 1; run <= runs; ++run) {
        Receiver receiver;
        if (!receiver.start()) {
            std::printf("the receiver did not start\n");
            return 0;
        }
        const bool probe = run % 2 == 0;
        CReflashDlg dlg;
        winApp.m_pMainWnd = &dlg;
        Clock::time_point clicked, started, noticeShown;
        double cpuAtClick = 0, cpuAtNotice = 0;
        Clock::duration longestTick{};
        Clock::duration longestTickAfterNotice{};
        bool noticeUp = false;
        Clock::time_point lastTick;
        QTimer probeTimer;
        probeTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probeTimer, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            Clock::duration& longest = noticeUp ? longestTickAfterNotice : longestTick;
            longest = std::max(longest, now - lastTick);
            lastTick = now;
        });
        std::set<int> positions;

        const auto created = Clock::now();
        ShowWatch dialogShown(QStringLiteral("Brenmark Reflasher"), [&](QWidget*) {
            if (run == 1)
                std::printf("a dialog shown with the JACK server's ports listed: %.1f ms; VmHWM %ld KiB\n",
                            Ms(Clock::now() - created), VmHWMKiB());
        });
        ShowWatch notice(QStringLiteral("Transmission complete..."), [&](QWidget* box) {
            noticeShown = Clock::now();
            cpuAtNotice = CpuSeconds();
            noticeUp = true;
            lastTick = Clock::now();  // the box's own showing is not the transfer's
            QTimer::singleShot(0, box, [box] { static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click(); });
            QTimer::singleShot(100, [&] {
                probeTimer.stop();
                dlg.EndDialog(IDCANCEL);
            });
        });
        // A user clicks a while after the dialog appears; the JACK client it
        // opened for the list is made ready meanwhile.
        QTimer::singleShot(300, [&] {
            auto* bar = qobject_cast<QProgressBar*>(dlg.GetDlgItem(IDC_PROGRESS)->GetWidget());
            if (bar)
                QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) { positions.insert(value); });
            auto* ports = qobject_cast<QComboBox*>(dlg.GetDlgItem(IDC_PORT)->GetWidget());
            const int index = ports->findText(receiver.port);
            if (index < 0) {
                std::printf("%s is not listed\n", qPrintable(receiver.port));
                dlg.EndDialog(IDCANCEL);
                return;
            }
            ports->setCurrentIndex(index);
            if (probe) {
                lastTick = Clock::now();
                probeTimer.start(1);
            }
            cpuAtClick = CpuSeconds();
            clicked = Clock::now();
            qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_UPDATE)->GetWidget())->click();
            started = Clock::now();
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] { dlg.EndDialog(IDCANCEL); });
        watchdog.start(60000);
        dlg.DoModal();
        winApp.m_pMainWnd = nullptr;
        const QString report = receiver.stop();
        if (noticeShown == Clock::time_point{}) {
            std::printf("run %d: no notice (%s)\n", run, qPrintable(report));
            continue;
        }
        const double total = Ms(noticeShown - clicked);
        const double cpu = cpuAtNotice - cpuAtClick;
        std::printf("run %d: Update to notice %.1f ms (%+.1f ms; Start alone %.1f ms), CPU %.3f s = %.2f %% of a core "
                    "(goal <= 1 %%)",
                    run, total, total - 10252.0, Ms(started - clicked), cpu, 100.0 * cpu / (total / 1000.0));
        if (probe)
            std::printf(", longest gap between 1 ms ticks %.1f ms during the transfer, %.1f ms while the notice was "
                        "dismissed and the device closed (goal <= 5)",
                        Ms(longestTick), Ms(longestTickAfterNotice));
        std::printf("\n  progress bar: %zu distinct positions (", positions.size());
        for (int position : positions)
            std::printf(position == *positions.begin() ? "%d" : " %d", position);
        std::printf(")\n  receiver: %s\n", qPrintable(report));
    }
    std::printf("peak memory (VmHWM) at the end: %ld KiB\n", VmHWMKiB());
    return 0;
}
