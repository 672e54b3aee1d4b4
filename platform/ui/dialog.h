#pragma once
// Windows, dialogs and controls on Qt Widgets, in the shape the program's
// dialogs are written in: a dialog is built from a template kept as data,
// its controls are bound by id, it runs modally, and its handlers are the
// virtual On... functions below. Everything here runs on the window thread,
// except CWnd's posted-message target, which any thread may post to.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "platform/post_message.h"
#include "platform/ui/win_ui.h"

class QPoint;
class QTimer;

namespace platform::ui {
class DialogWindow;
class MessageTarget;
}  // namespace platform::ui

// One control of a dialog template. Positions and sizes are in dialog units:
// a quarter of the dialog font's average character width across, an eighth
// of its height down.
enum class ControlKind { Static, Button, ComboBox, ProgressBar };

struct DialogControl {
    int id;  // -1: an unnamed static
    ControlKind kind;
    DWORD style;       // WS_*, SS_*, BS_*, CBS_*; WS_CHILD is implied
    const char* text;  // may be null
    short x, y, cx, cy;
    UINT resource = 0;  // SS_ICON: the icon's resource id
    // What a screen reader calls a control that shows no text of its own
    // (an icon, a progress bar); controls with text are called by it.
    const char* accessibleName = nullptr;
};

struct DialogTemplate {
    UINT id;  // IDD_...
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
    const char* caption;
    // The face is kept for the record; dialogs use the desktop's own UI font
    // at its own size, and the dialog units follow that font.
    const char* fontName;
    WORD pointSize;
    std::span<const DialogControl> controls;
};

// A window menu: the dialog's own context menu, in the place a user reaches
// for the window manager's one.
class CMenu {
public:
    struct Item {
        UINT flags;
        UINT_PTR id;
        std::string text;
    };
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, const char* lpszNewItem = nullptr);
    const std::vector<Item>& Items() const { return m_items; }

private:
    std::vector<Item> m_items;
};

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    void SetWindowText(const char* lpszString);
    std::string GetWindowText() const;
    BOOL EnableWindow(BOOL bEnable = TRUE);  // returns whether it was disabled before
    BOOL IsWindowEnabled() const;
    BOOL IsWindowVisible() const;
    int GetDlgCtrlID() const { return m_nID; }

    // The Qt widget behind this window or control, null without one. For the
    // layer and for tests; the program's dialogs do not use it.
    QWidget* GetWidget() const { return m_pWidget.data(); }

    // Attaches this object to an existing control (what DDX_Control does).
    void Attach(QWidget* pWidget, int nID);
    void Detach();

protected:
    QPointer<QWidget> m_pWidget;
    int m_nID = 0;
};

class CButton : public CWnd {};

class CComboBox : public CWnd {
public:
    int AddString(const char* lpszString);  // index of the new item, or CB_ERR
    int InsertString(int nIndex, const char* lpszString);  // before item nIndex; -1: at the end
    int DeleteString(UINT nIndex);           // the count left, or CB_ERR
    void ResetContent();                     // removes every item
    int GetCount() const;
    int SetItemData(int nIndex, DWORD_PTR dwItemData);  // CB_ERR for a bad index
    DWORD_PTR GetItemData(int nIndex) const;            // CB_ERR for a bad index
    int SetCurSel(int nSelect);
    int GetCurSel() const;  // CB_ERR without a selection
    std::string GetLBText(int nIndex) const;
};

class CProgressCtrl : public CWnd {
public:
    void SetRange(short nLower, short nUpper);
    int SetPos(int nPos);  // returns the previous position
    int GetPos() const;
};

class CDialog;

struct CDataExchange {
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds rControl to the dialog's control nIDC.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

class CDialog : public CWnd {
public:
    explicit CDialog(const DialogTemplate& tmpl, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Creates the window from the template, runs OnInitDialog, shows the
    // window and runs its modal loop until EndDialog (the result), the close
    // box / Escape (IDCANCEL through OnCancel) or a posted quit (-1). The
    // window is destroyed before it returns.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // The control with this id (the bound object when one is bound), or null.
    CWnd* GetDlgItem(int nID);
    // Records rControl as the object bound to control nID (DDX_Control).
    void Bind(int nID, CWnd& rControl);
    // Modal to this dialog; the flags are MB_OK or MB_YESNO, an MB_ICON...
    // and MB_DEFBUTTON2. A Yes/No box can be left only by its two buttons,
    // unless No is its default (MB_DEFBUTTON2): then Escape answers No. Messages and timers
    // keep being dispatched while it is open. Returns IDOK, IDYES or IDNO
    // (0 if a posted quit ended it).
    int MessageBox(const char* lpszText, const char* lpszCaption = nullptr, UINT nType = MB_OK);
    // One window timer per id; setting an armed id re-arms that same timer.
    // It fires every nElapse ms until KillTimer, as OnTimer(nIDEvent).
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, void* lpfnTimer = nullptr);
    BOOL KillTimer(UINT_PTR nIDEvent);
    CMenu* GetSystemMenu(BOOL bRevert);
    HICON SetIcon(HICON hIcon, BOOL bBigIcon);
    // Where posted messages for this dialog go (any thread may post). Stays
    // valid as long as the object; messages that arrive while the dialog has
    // no window are dropped.
    HWND GetSafeHwnd() const;

    virtual BOOL OnInitDialog();
    // The handlers, called on the window thread.
    virtual void OnOK();
    virtual void OnCancel();
    // BN_CLICKED from control nID; returns FALSE when not handled.
    virtual BOOL OnCommand(UINT nID);
    // A notification nCode (CBN_SELCHANGE) from control nID; FALSE when not handled.
    virtual BOOL OnControlNotify(UINT nID, UINT nCode);
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual void OnTimer(UINT_PTR nIDEvent);
    // F1, or the title bar's help button (WS_EX_CONTEXTHELP).
    virtual BOOL OnHelpInfo(HELPINFO* pHelpInfo);
    // Posted messages (PostMessage to GetSafeHwnd()).
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    const DialogTemplate& Template() const { return m_template; }
    HWND m_hWnd = nullptr;  // non-null while the window exists

protected:
    virtual void DoDataExchange(CDataExchange* pDX);

private:
    friend class platform::ui::DialogWindow;
    void CreateFromTemplate();
    void DestroyWindow();
    void ShowWindowMenu(const QPoint& globalPos);

    const DialogTemplate& m_template;
    CWnd* m_pParentWnd;
    std::unique_ptr<platform::ui::MessageTarget> m_pTarget;
    std::map<int, CWnd*> m_bound;
    std::map<int, std::unique_ptr<CWnd>> m_temporary;
    std::map<UINT_PTR, QTimer*> m_timers;
    CMenu m_sysMenu;
    bool m_bEnded = false;
    int m_nResult = -1;
};
