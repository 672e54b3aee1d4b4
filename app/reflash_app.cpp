#include "app/reflash_app.h"

#include "app/reflash_dlg.h"
#include "reflash_version.h"

CReflashApp theApp;

CReflashApp::CReflashApp() : CWinApp(nullptr) {}

BOOL CReflashApp::InitInstance()
{
    // Desktops show the desktop entry's icon and name for the windows.
    platform::ui::SetDesktopEntryName(REFLASH_APP_ID);
    CReflashDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog object is gone when this scope ends; never leave the main
    // window pointing at it.
    m_pMainWnd = nullptr;
    return FALSE;
}
