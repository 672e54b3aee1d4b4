#include "app/reflash_dlg.h"

#include <cstdlib>

#include "app/about_dlg.h"
#include "midi/port_discovery.h"
#include "platform/midi_out.h"
#include "platform/ui/translation.h"
#include "platform/ui/ui_resources.h"
#include "platform/ui/win_app.h"
#include "resources/load_resource.h"
#include "resources/program_icon.h"

#include "reflash_version.h"

namespace {

constexpr DWORD kText = WS_CHILD | WS_VISIBLE | SS_LEFT | WS_GROUP;
constexpr DWORD kLine = WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ;

const DialogControl kReflashDialogControls[] = {
    {IDC_INTRO, ControlKind::Static, kText, "This utility will update your device software. ", 7, 7, 216, 8},
    {-1, ControlKind::Static, kLine, nullptr, 7, 51, 215, 1},
    {-1, ControlKind::Static, kText,
     QT_TRANSLATE_NOOP("Reflasher", "Select the MIDI output &port that your device is connected to:"), 7, 58, 195, 8},
    {IDC_PORT, ControlKind::ComboBox, WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, nullptr,
     7, 68, 216, 89},
    {-1, ControlKind::Static, kText,
     QT_TRANSLATE_NOOP("Reflasher", "Please read instructions before attempting update."), 7, 38, 158, 8},
    {-1, ControlKind::Static, kText,
     QT_TRANSLATE_NOOP("Reflasher", "Do not disconnect the device while update is in progress."), 7, 108, 181, 8},
    {IDC_UPDATE, ControlKind::Button, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP,
     QT_TRANSLATE_NOOP("Reflasher", "&Update"), 7, 90, 50, 14},
    {IDC_PROGRESS, ControlKind::ProgressBar, WS_CHILD | WS_VISIBLE | WS_BORDER, "Progress1", 63, 90, 160, 14, 0,
     QT_TRANSLATE_NOOP("Reflasher", "Update progress")},
    {-1, ControlKind::Static, kLine, nullptr, 7, 122, 215, 1},
    {IDC_EXIT, ControlKind::Button, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP,
     QT_TRANSLATE_NOOP("Reflasher", "E&xit"), 173, 133, 50, 14},
    {IDC_INSTRUCTIONS, ControlKind::Button, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP,
     QT_TRANSLATE_NOOP("Reflasher", "&Instructions"), 7, 20, 50, 14},
};

const platform::ui::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "&About " REFLASH_SHORT_NAME "..."},
};
const bool kResourcesRegistered =
    platform::ui::RegisterStrings(kStrings) && platform::ui::RegisterIcon(IDR_MAINFRAME, &ProgramIcon);

}  // namespace

const DialogTemplate kReflashDialogTemplate = {
    IDD_REFLASH_DIALOG,
    0,
    0,
    230,
    154,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    WS_EX_APPWINDOW | WS_EX_CONTEXTHELP,
    REFLASH_MAKER " " REFLASH_PROGRAM_NAME,
    "MS Sans Serif",
    8,
    kReflashDialogControls,
};

CReflashDlg::CReflashDlg(CWnd* pParent) : CDialog(kReflashDialogTemplate, pParent)
{
    (void)kResourcesRegistered;
    m_bTimerPending = FALSE;
    m_bAdvancing = FALSE;
    CWinApp* pApp = AfxGetApp();
    m_hIcon = pApp != nullptr ? pApp->LoadIcon(IDR_MAINFRAME) : nullptr;
}

// Members go in reverse order; m_Transmitter's destructor closes the device
// and releases the image.
CReflashDlg::~CReflashDlg()
{
    if (m_bWatchingPorts)
        midiOutSetPortsNotify(nullptr, 0);
}

void CReflashDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EXIT, m_ExitButton);
    DDX_Control(pDX, IDC_PROGRESS, m_Progress);
    DDX_Control(pDX, IDC_UPDATE, m_UpdateButton);
    DDX_Control(pDX, IDC_PORT, m_PortList);
}

BOOL CReflashDlg::OnCommand(UINT nID)
{
    switch (nID) {
    case IDC_UPDATE:
        OnUpdate();
        return TRUE;
    case IDC_EXIT:
        OnExit();
        return TRUE;
    case IDC_INSTRUCTIONS:
        OnInstructions();
        return TRUE;
    default:
        return CDialog::OnCommand(nID);
    }
}

LRESULT CReflashDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TRANSMITTER_NOTIFY)
        return OnTransmitterNotify(wParam, lParam);
    if (message == WM_PORTS_CHANGED)
        return OnPortsChanged(wParam, lParam);
    return CDialog::WindowProc(message, wParam, lParam);
}

BOOL CReflashDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // The About entry goes into the window menu.
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    if (CWnd* pIntro = GetDlgItem(IDC_INTRO))
        pIntro->SetWindowText("This program will update your " REFLASH_DEVICE " AVR software to ver. " REFLASH_VERSION);

    FillPortList();
    // The list follows ports that appear or go.
    midiOutSetPortsNotify(GetSafeHwnd(), WM_PORTS_CHANGED);
    m_bWatchingPorts = TRUE;

    m_Progress.SetRange(0, 100);
    m_Transmitter.SetNotify(GetSafeHwnd(), WM_TRANSMITTER_NOTIFY);
    return TRUE;
}

void CReflashDlg::FillPortList()
{
    m_bPortsChanged = FALSE;
    std::string strSelected;
    const int nOldSel = m_PortList.GetCurSel();
    if (nOldSel >= 0 && static_cast<std::size_t>(nOldSel) < m_PortAddresses.size())
        strSelected = m_PortAddresses[static_cast<std::size_t>(nOldSel)];
    m_PortList.ResetContent();
    m_PortAddresses.clear();
    // The selected port keeps its selection wherever it now is; otherwise
    // (it went, or there was none) the first port is selected.
    int nSel = 0;
    for (const MidiOutputPort& port : EnumerateMidiOutputPorts()) {
        const int nIndex = m_PortList.AddString(port.name.c_str());
        m_PortList.SetItemData(nIndex, port.deviceId);
        if (!strSelected.empty() && port.address == strSelected)
            nSel = nIndex;
        m_PortAddresses.push_back(port.address);
    }
    if (m_PortAddresses.empty()) {
        m_PortList.AddString(
            platform::ui::Translate(QT_TRANSLATE_NOOP("Reflasher", "<No MIDI output port available>")).c_str());
        m_UpdateButton.EnableWindow(FALSE);
    } else {
        m_UpdateButton.EnableWindow(TRUE);
    }
    m_PortList.SetCurSel(nSel);
}

LRESULT CReflashDlg::OnPortsChanged(WPARAM, LPARAM)
{
    // A running transfer keeps its list (and the device numbers in it).
    if (m_Transmitter.IsOpen())
        m_bPortsChanged = TRUE;
    else
        FillPortList();
    return 1;
}

void CReflashDlg::CatchUpPortList()
{
    if (m_bPortsChanged && !m_Transmitter.IsOpen())
        FillPortList();
}

void CReflashDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CReflashDlg::OnUpdate()
{
    if (m_Transmitter.IsOpen()) {
        if (MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Do you really want to cancel?"),
                       QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."), MB_YESNO | MB_ICONQUESTION) == IDYES) {
            m_Transmitter.Close();
            m_UpdateButton.SetWindowText(QT_TRANSLATE_NOOP("Reflasher", "&Update"));
            m_Progress.SetPos(0);
            // A timer still armed is left to expire; its tick finds the flag clear.
            m_bTimerPending = FALSE;
            CatchUpPortList();
        }
        return;
    }

    DWORD nLength = 0;
    BYTE* pImage = LoadResourceData(IDR_IMAGE, nLength, RT_RCDATA);
    if (nLength < 6 || pImage == nullptr) {
        MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Failed to load application image."),
                   QT_TRANSLATE_NOOP("Reflasher", "Internal error"), MB_OK);
        std::free(pImage);
        return;
    }

    const int nSel = m_PortList.GetCurSel();
    const UINT nDevice = static_cast<UINT>(m_PortList.GetItemData(nSel));
    m_bTimerPending = FALSE;
    try {
        m_Transmitter.Start(nDevice, pImage, nLength, true);
    } catch (const SYXTransmitter::Except& e) {
        // The transmitter has closed itself and released the image.
        MessageBox(e.m_pszText, e.m_pszCaption, MB_ICONERROR);
        m_UpdateButton.SetWindowText(QT_TRANSLATE_NOOP("Reflasher", "&Update"));
        CatchUpPortList();
        return;
    }
    m_UpdateButton.SetWindowText(QT_TRANSLATE_NOOP("Reflasher", "&Cancel"));
    m_Progress.SetPos(0);
}

void CReflashDlg::OnExit()
{
    if (!m_Transmitter.IsOpen()) {
        PostQuitMessage(0);
        return;
    }
    if (MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Do you really want to exit?"),
                   QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."), MB_YESNO | MB_ICONQUESTION) != IDNO)
        PostQuitMessage(0);
}

// Escape, the close box, Alt+F4 and the window menu's Close. While idle they
// end the program at once; during a transfer they ask first, as Exit does, so
// that a stray key cannot leave the device with part of an image.
void CReflashDlg::OnCancel()
{
    if (m_Transmitter.IsOpen() &&
        MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Do you really want to exit?"),
                   QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."), MB_YESNO | MB_ICONQUESTION) == IDNO)
        return;
    CDialog::OnCancel();
}

LRESULT CReflashDlg::OnTransmitterNotify(WPARAM, LPARAM)
{
    // While the timer is armed the next advance waits for it; while an
    // advance runs, its box may dispatch notifications that were already
    // queued, and one of them must not start another advance.
    if (m_bTimerPending || m_bAdvancing)
        return 1;
    const int nWait = m_Transmitter.TimeToWait();
    if (nWait <= 0) {
        AdvanceTransfer();
    } else {
        m_bTimerPending = TRUE;
        SetTimer(0, static_cast<UINT>(nWait > 300 ? 300 : nWait), nullptr);
    }
    return 1;
}

void CReflashDlg::OnTimer(UINT_PTR nIDEvent)
{
    KillTimer(nIDEvent);
    if (m_bTimerPending) {
        // The flag stays set while the advance runs.
        AdvanceTransfer();
        m_bTimerPending = FALSE;
    }
}

void CReflashDlg::AdvanceTransfer()
{
    m_bAdvancing = TRUE;
    const char* pszText = nullptr;
    const char* pszCaption = nullptr;
    bool bComplete = false;
    try {
        const int nPos = m_Transmitter.Pump();
        m_Progress.SetPos(nPos);
        m_bAdvancing = FALSE;
        return;
    } catch (const SYXTransmitter::Success& s) {
        bComplete = true;
        pszCaption = s.m_pszCaption;
    } catch (const SYXTransmitter::Except& e) {
        pszText = e.m_pszText;
        pszCaption = e.m_pszCaption;
    }
    if (bComplete) {
        // The device stays open until the notice has been dismissed.
        ShowRebootNotice(pszCaption);
        m_Transmitter.Close();
    } else {
        // The transmitter has already closed itself.
        MessageBox(pszText, pszCaption, MB_ICONERROR);
    }
    // The progress bar keeps its last position.
    m_UpdateButton.SetWindowText(QT_TRANSLATE_NOOP("Reflasher", "&Update"));
    m_bAdvancing = FALSE;
    CatchUpPortList();
}

void CReflashDlg::ShowRebootNotice(const char* pszCaption)
{
    MessageBox("Please wait until the " REFLASH_DEVICE " has rebooted\n\n"
               "  If this has not happened in 1 minute, the update\n"
               "          failed and you will have to retry.\n",
               pszCaption, MB_OK | MB_ICONINFORMATION);
}

