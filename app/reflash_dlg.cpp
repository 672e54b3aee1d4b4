#include "app/reflash_dlg.h"

#include <algorithm>
#include <cstdlib>

#include "app/about_dlg.h"
#include "midi/port_discovery.h"
#include "platform/midiout/midi_out.h"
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

// A port's name as the list shows it: a control character, which would be
// layout (a line break, a tab) or nothing at all, as a visible escape.
std::string VisibleName(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0u;
        const auto third = i + 2 < name.size() ? static_cast<unsigned char>(name[i + 2]) : 0u;
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080..U+009F, the second set of control characters
            shown += "\\u00";
            shown += kHex[next >> 4];
            shown += kHex[next & 0xF];
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
            // U+2028 and U+2029 break lines too
            shown += third == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            shown += name[i];
        }
    }
    return shown;
}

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

BOOL CReflashDlg::OnControlNotify(UINT nID, UINT nCode)
{
    if (nID == IDC_PORT && nCode == CBN_SELCHANGE) {
        OnSelChangePort();
        return TRUE;
    }
    return CDialog::OnControlNotify(nID, nCode);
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
    // The selection, whoever made it, is the choice to keep.
    if (const MidiOutputPort* pSelected = PortAt(m_PortList.GetCurSel())) {
        m_Chosen = *pSelected;
        m_bChosen = TRUE;
    }
    std::vector<MidiOutputPort> ports = EnumerateMidiOutputPorts();
    // The chosen port where it is now: at its address, or plugged in again
    // (a port that was not listed before, of the same identity). Never a
    // twin of it that was there all along.
    int nFound = -1;
    if (m_bChosen) {
        auto wasListed = [&](const MidiOutputPort& port) {
            return std::any_of(m_Ports.begin(), m_Ports.end(),
                               [&](const MidiOutputPort& old) { return old.address == port.address; });
        };
        for (std::size_t i = 0; i < ports.size() && nFound < 0; ++i)
            if (ports[i].address == m_Chosen.address && ports[i].identity == m_Chosen.identity)
                nFound = static_cast<int>(i);
        for (std::size_t i = 0; i < ports.size() && nFound < 0; ++i)
            if (!m_Chosen.identity.empty() && ports[i].identity == m_Chosen.identity && !wasListed(ports[i]))
                nFound = static_cast<int>(i);
    }
    m_PortList.ResetContent();
    m_nFirstPort = 0;
    if (m_bChosen && nFound < 0) {
        // No other port takes its place: the user picks one.
        std::string strGone =
            platform::ui::Translate(QT_TRANSLATE_NOOP("Reflasher", "<%1 is no longer available>"));
        strGone.replace(strGone.find("%1"), 2, VisibleName(m_Chosen.name));
        m_PortList.AddString(strGone.c_str());
        m_nFirstPort = 1;
    } else if (ports.empty()) {
        m_PortList.AddString(
            platform::ui::Translate(QT_TRANSLATE_NOOP("Reflasher", "<No MIDI output port available>")).c_str());
        m_nFirstPort = 1;
    }
    for (const MidiOutputPort& port : ports) {
        const int nIndex = m_PortList.AddString(VisibleName(port.name).c_str());
        m_PortList.SetItemData(nIndex, port.deviceId);
    }
    m_Ports = std::move(ports);
    // With no choice before, the first port is selected.
    const int nSel = m_nFirstPort == 1 ? 0 : std::max(nFound, 0);
    m_PortList.SetCurSel(nSel);
    m_UpdateButton.EnableWindow(PortAt(nSel) != nullptr);
}

const MidiOutputPort* CReflashDlg::PortAt(int nIndex) const
{
    if (nIndex < m_nFirstPort || static_cast<std::size_t>(nIndex - m_nFirstPort) >= m_Ports.size())
        return nullptr;
    return &m_Ports[static_cast<std::size_t>(nIndex - m_nFirstPort)];
}

// The user chose an item of the list.
void CReflashDlg::OnSelChangePort()
{
    const MidiOutputPort* pPort = PortAt(m_PortList.GetCurSel());
    if (pPort == nullptr)
        return;  // the placeholder: still no port
    m_Chosen = *pPort;
    m_bChosen = TRUE;
    if (m_nFirstPort == 1) {
        // The placeholder for the port that went has said its part.
        m_PortList.DeleteString(0);
        m_nFirstPort = 0;
    }
    m_UpdateButton.EnableWindow(TRUE);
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
        // No is the default and the Escape answer: a stray Enter keeps the transfer.
        if (MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Do you really want to cancel?"),
                       QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES) {
            m_Transmitter.Close();
            m_UpdateButton.SetWindowText(QT_TRANSLATE_NOOP("Reflasher", "&Update"));
            m_Progress.SetPos(0);
            // A timer still armed is left to expire; its tick finds the flag clear.
            m_bTimerPending = FALSE;
            CatchUpPortList();
        }
        return;
    }

    // Only to a port the user has (still) chosen.
    if (PortAt(m_PortList.GetCurSel()) == nullptr)
        return;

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
                   QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) !=
        IDNO)
        PostQuitMessage(0);
}

// Escape, the close box, Alt+F4 and the window menu's Close. While idle they
// end the program at once; during a transfer they ask first, as Exit does, so
// that a stray key cannot leave the device with part of an image.
void CReflashDlg::OnCancel()
{
    if (m_Transmitter.IsOpen() &&
        MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Do you really want to exit?"),
                   QT_TRANSLATE_NOOP("Reflasher", "Load in progress..."), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) ==
            IDNO)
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

