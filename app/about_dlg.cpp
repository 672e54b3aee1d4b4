/*
 * Lays out the About box as a static control table and a template, which the constructor hands to
 * CDialog. The version control starts out with the program name alone, and OnInitDialog replaces
 * that with the version line when the box opens.
 */
#include "app/about_dlg.h"

#include "app/resource.h"
#include "platform/ui/translation.h"

#include "reflash_version.h"

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The entries with id -1 are fixed and never looked up; IDC_VERSION needs its own id so that
// OnInitDialog can find it.
const DialogControl kAboutControls[] = {
    {-1, ControlKind::Static, kChild | SS_ICON, nullptr, 7, 7, 20, 20, IDR_MAINFRAME, REFLASH_PROGRAM_NAME},
    {IDC_VERSION, ControlKind::Static, kChild | SS_LEFT | SS_NOPREFIX | WS_GROUP, REFLASH_PROGRAM_NAME, 40, 7, 129, 8},
    {-1, ControlKind::Static, kChild | SS_LEFT | WS_GROUP, "Copyright (C) " REFLASH_MAKER_LEGAL_NAME, 40, 27, 119, 8},
    {IDOK, ControlKind::Button, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, QT_TRANSLATE_NOOP("Reflasher", "OK"),
     178, 7, 50, 14},
};

}  // namespace

const DialogTemplate g_AboutBoxTemplate = {
    IDD_ABOUTBOX,
    0,
    0,
    235,
    55,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    0,
    "About " REFLASH_PROGRAM_NAME,
    "MS Sans Serif",
    8,
    kAboutControls,
};

CAboutDlg::CAboutDlg() : CDialog(g_AboutBoxTemplate) {}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::DoDataExchange(CDataExchange* pDX) { CDialog::DoDataExchange(pDX); }

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // If the control is not found, the template's text stays and the box still opens.
    if (CWnd* pVersion = GetDlgItem(IDC_VERSION))
        pVersion->SetWindowText(REFLASH_VERSION_LINE);
    return TRUE;  // the focus goes to the first tab stop, OK
}
