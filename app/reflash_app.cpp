#include "app/reflash_app.h"

#include "app/reflash_dlg.h"
#include "platform/ui/translation.h"
#include "reflash_version.h"

CReflashApp theApp;

CReflashApp::CReflashApp() : CWinApp(nullptr) {}

BOOL CReflashApp::InitInstance()
{
    // Desktops show the desktop entry's icon and name for the windows.
    platform::ui::SetDesktopEntryName(REFLASH_APP_ID);
    // The texts in the user's language, where a catalogue has it.
    platform::ui::LoadTranslations(REFLASH_TRANSLATIONS_NAME);
    CReflashDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog object is gone when this scope ends; never leave the main
    // window pointing at it.
    m_pMainWnd = nullptr;
    return FALSE;
}
