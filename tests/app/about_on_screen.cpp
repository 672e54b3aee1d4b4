// Shows the About box over the update dialog, opened from the window menu
// as a user would, and keeps both open until the process is ended. Used by
// tools/screenshot-about on a virtual display.
#include <QApplication>

#include "app/reflash_dlg.h"
#include "tests/support/dialog_harness.h"
#include "platform/ui/win_app.h"

namespace {

class ShowApp : public CWinApp {
public:
    BOOL InitInstance() override
    {
        CReflashDlg dlg;
        m_pMainWnd = &dlg;
        dialogtest::Script script;
        script.then(
            "the update dialog", [&] { return dlg.GetWidget() != nullptr && dlg.GetWidget()->isVisible(); },
            [&] { dialogtest::PickFromWindowMenu(dlg.GetWidget(), "&About Reflash..."); });
        script.start(24 * 3600 * 1000);
        dlg.DoModal();
        m_pMainWnd = nullptr;
        return FALSE;
    }
};
ShowApp g_app;

}  // namespace

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
