// The update dialog, its reboot notice and the About box on screen, for a
// screen-reader client (tests/app/accessible_tree_test.py) to read through
// AT-SPI. Not a test itself: it starts as the program does and takes one
// command a line on stdin, answering "done COMMAND" once the state is on
// screen. It speaks the language the locale settings ask for, as the
// program does.
//   update  - start a transfer and hold it in its final wait (bar at 99)
//   finish  - let the wait run out: the reboot notice comes up
//   dismiss - OK on the notice
//   about   - open the About box from the window menu
//   unabout - close the About box
//   quit    - end the dialog
#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "app/reflash_dlg.h"
#include "tests/support/dialog_harness.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"
#include "reflash_version.h"

namespace {

using platform::scripted::ScriptedDevice;
using dialogtest::ObservedReflashDlg;

// The About box's caption and its window-menu entry, as the user's language has them.
QString AboutCaption() { return platform::ui::TranslatedText("About " REFLASH_PROGRAM_NAME); }
QString AboutEntry() { return platform::ui::TranslatedText("&About " REFLASH_SHORT_NAME "..."); }

std::atomic<DWORD> g_now{0x10000};

class AccessibleDialogsApp : public CWinApp {
public:
    BOOL InitInstance() override;

private:
    void Command(const std::string& line);
    void Done(const std::string& what);
    void WhenReady(const std::string& what, std::function<bool()> ready);

    ObservedReflashDlg* m_pDlg = nullptr;
    std::shared_ptr<ScriptedDevice> m_device;
    DWORD m_sendTime = 0;
    std::string m_input;
};
AccessibleDialogsApp g_app;

void AccessibleDialogsApp::Done(const std::string& what)
{
    std::printf("done %s\n", what.c_str());
    std::fflush(stdout);
}

// Polls until `ready`, then reports; the dialog's loop keeps running.
void AccessibleDialogsApp::WhenReady(const std::string& what, std::function<bool()> ready)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [this, timer, what, ready] {
        if (!ready())
            return;
        timer->deleteLater();
        timer->stop();
        Done(what);
    });
    timer->start();
}

void AccessibleDialogsApp::Command(const std::string& line)
{
    ObservedReflashDlg& dlg = *m_pDlg;
    if (line == "update") {
        m_sendTime = g_now;
        qobject_cast<QPushButton*>(dlg.control(IDC_UPDATE))->click();
        m_device->complete();
        WhenReady(line, [&dlg] { return dlg.progress() == 99; });
    } else if (line == "finish") {
        g_now = m_sendTime + 100000;
        WhenReady(line, [] { return dialogtest::TopMessageBox() != nullptr; });
    } else if (line == "dismiss") {
        // The box's own loop is running: click from a posted event.
        QTimer::singleShot(0, [] {
            if (QMessageBox* box = dialogtest::TopMessageBox())
                box->button(QMessageBox::Ok)->click();
        });
        WhenReady(line, [] { return dialogtest::TopMessageBox() == nullptr; });
    } else if (line == "about") {
        QTimer::singleShot(0, [&dlg] { dialogtest::PickFromWindowMenu(dlg.window(), AboutEntry()); });
        WhenReady(line, [] { return dialogtest::ModalTitled(AboutCaption()) != nullptr; });
    } else if (line == "unabout") {
        QTimer::singleShot(0, [] {
            if (QWidget* about = dialogtest::ModalTitled(AboutCaption()))
                about->close();
        });
        WhenReady(line, [] { return dialogtest::ModalTitled(AboutCaption()) == nullptr; });
    } else if (line == "quit") {
        dlg.EndDialog(IDCANCEL);
    }
}

BOOL AccessibleDialogsApp::InitInstance()
{
    platform::ui::LoadTranslations(REFLASH_TRANSLATIONS_NAME, REFLASH_QM_DIR);
    platform::scripted::SetTestClock([] { return g_now.load(); });
    platform::scripted::ScriptedMidiSystem system;
    m_device = system.addPort("KV-51 MIDI");
    m_device->completion = ScriptedDevice::Completion::Manual;
    ObservedReflashDlg dlg;
    m_pDlg = &dlg;
    m_pMainWnd = &dlg;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [this, &input, &dlg] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            dlg.EndDialog(IDCANCEL);
            return;
        }
        m_input.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = m_input.find('\n')) != std::string::npos) {
            const std::string line = m_input.substr(0, end);
            m_input.erase(0, end + 1);
            Command(line);
        }
    });
    WhenReady("start", [&dlg] { return dlg.window() != nullptr && dlg.window()->isVisible(); });
    dlg.DoModal();
    m_pMainWnd = nullptr;
    m_pDlg = nullptr;
    platform::scripted::SetTestClock(nullptr);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
