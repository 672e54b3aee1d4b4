// The Instructions button and help requests of the update dialog: write the
// instructions page and its pictures beside the program, then have the
// desktop open the page.
#include "app/reflash_dlg.h"

#include <string>

#include <sys/stat.h>

#include "platform/shell/shell_open.h"
#include "platform/shell/shell_path.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"
#include "resources/export/export_instructions.h"

void CReflashDlg::OnInstructions()
{
    char szPage[kPathBufferSize];
    const CWinApp* pApp = AfxGetApp();
    const char* pszHelp = pApp != nullptr ? pApp->m_pszHelpFilePath : nullptr;
    // Without a page path there is nothing to write or to open.
    if (pszHelp == nullptr || !PathCopy(szPage, pszHelp) || !PathRenameExtension(szPage, ".htm")) {
        MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Failed to create HTML file."),
                   QT_TRANSLATE_NOOP("Reflasher", "Instructions..."), MB_OK | MB_ICONERROR);
        return;
    }
    if (!ExportInstructions(szPage)) {
        MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Failed to create HTML file."),
                   QT_TRANSLATE_NOOP("Reflasher", "Instructions..."), MB_OK | MB_ICONERROR);
        // An earlier request's page, if there is one, is still worth
        // showing; a missing or empty one is not.
        struct stat st{};
        if (::stat(szPage, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            return;
    }
    // Where no viewer can be started, the user can still open the page by hand.
    if (!ShellOpenDocument(szPage)) {
        std::string strText = platform::ui::Translate(
            QT_TRANSLATE_NOOP("Reflasher", "The instructions page could not be opened. Open it in your browser:\n"));
        strText += szPage;
        MessageBox(strText.c_str(), QT_TRANSLATE_NOOP("Reflasher", "Instructions..."), MB_OK | MB_ICONERROR);
    }
}

BOOL CReflashDlg::OnHelpInfo(HELPINFO*)
{
    OnInstructions();
    return TRUE;  // no other help starts
}
