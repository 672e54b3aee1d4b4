#pragma once
// The update dialog: the program's only main window. The user picks a MIDI
// output port, starts and may cancel the transfer of the built-in firmware
// image, watches its progress and leaves the program.
#include <string>
#include <vector>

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
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    void AdvanceTransfer();
    void ShowRebootNotice(const char* pszCaption);
    LRESULT OnPortsChanged(WPARAM wParam, LPARAM lParam);
    // Fills the port list anew, keeping the selected port selected.
    void FillPortList();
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
    // The address of each port in the list, in list order (empty while the
    // list shows that there is none): a selection follows its port.
    std::vector<std::string> m_PortAddresses;
    // Ports changed while a transfer ran: the list catches up after it.
    BOOL m_bPortsChanged = FALSE;
    BOOL m_bWatchingPorts = FALSE;
};
