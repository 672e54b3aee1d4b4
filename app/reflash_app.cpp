#include "reflash_app.h"

#include "reflash_dlg.h"

CReflashApp theApp;

CReflashApp::CReflashApp() : CWinApp(nullptr) {}

BOOL CReflashApp::InitInstance()
{
    // Qt draws the desktop's own look; there is no 3-D controls switch to set.
    CReflashDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog object is gone when this scope ends; never leave the main
    // window pointing at it.
    m_pMainWnd = nullptr;
    return FALSE;
}
