#pragma once
// The update dialog: the program's only main window. The user picks a MIDI
// output port, starts and may cancel the transfer of the built-in firmware
// image, watches its progress and leaves the program.
#include <string>
#include <vector>

#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "platform/ui/dialog.h"
#include "app/resource.h"

// Posted by the MIDI output service: MIDI output ports appeared or went.
constexpr UINT WM_PORTS_CHANGED = WM_USER + 12;

extern const DialogTemplate kReflashDialogTemplate;

class CReflashDlg : public CDialog {
public:
    explicit CReflashDlg(CWnd* pParent = nullptr);
    ~CReflashDlg() override;

    enum { IDD = IDD_REFLASH_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    // Message map
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnUpdate();
    void OnExit();
    void OnCancel() override;
    LRESULT OnTransmitterNotify(WPARAM wParam, LPARAM lParam);
    BOOL OnHelpInfo(HELPINFO* pHelpInfo) override;
    void OnInstructions();
    void OnTimer(UINT_PTR nIDEvent) override;
    BOOL OnCommand(UINT nID) override;
    BOOL OnControlNotify(UINT nID, UINT nCode) override;
    void OnSelChangePort();
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    void AdvanceTransfer();
    void ShowRebootNotice(const char* pszCaption);
    LRESULT OnPortsChanged(WPARAM wParam, LPARAM lParam);
    // Fills the port list anew. The port the user chose stays selected; when
    // it has gone, none is, until it comes back or the user picks another.
    void FillPortList();
    // The listed port at item nIndex, or null (a placeholder).
    const MidiOutputPort* PortAt(int nIndex) const;
    // After a transfer: the port list takes in what changed meanwhile.
    void CatchUpPortList();

    BOOL m_bTimerPending;
    SYXTransmitter m_Transmitter;
    CButton m_ExitButton;
    CProgressCtrl m_Progress;
    CButton m_UpdateButton;
    CComboBox m_PortList;
    HICON m_hIcon;
    // Set while AdvanceTransfer runs: a completion or error box it shows
    // dispatches the notifications still queued, which must not start a
    // second advance (and a second notice).
    BOOL m_bAdvancing;
    // The ports in the list, in list order, from item m_nFirstPort on (item
    // 0 is a placeholder when there is no port or the chosen one went).
    std::vector<MidiOutputPort> m_Ports;
    int m_nFirstPort = 0;
    // The port selected last, by the user or (with no choice before) as the
    // first: the only port a transfer goes to.
    MidiOutputPort m_Chosen;
    BOOL m_bChosen = FALSE;
    // Ports changed while a transfer ran: the list catches up after it.
    BOOL m_bPortsChanged = FALSE;
    BOOL m_bWatchingPorts = FALSE;
};
