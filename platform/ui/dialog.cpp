// A dialog's life: created from its template, run modally, ended, destroyed;
// the controls bound to it; the messages posted to it.
#include "platform/ui/dialog.h"

#include <QPointer>
#include <QVariant>

#include "platform/ui/dialog_window.h"
#include "platform/ui/icon.h"
#include "platform/ui/win_app.h"

namespace platform::ui {

QWidget* FindControl(QWidget* pWindow, int nID)
{
    if (pWindow == nullptr)
        return nullptr;
    for (QWidget* child : pWindow->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (const QVariant id = child->property(kCtrlIdProperty); id.isValid() && id.toInt() == nID)
            return child;
    }
    return nullptr;
}

// The dialog's posted-message target: lives as long as the dialog object,
// so a transmitter may keep posting to it after the window is gone.
class MessageTarget final : public QObject, public NotifyTarget {
public:
    explicit MessageTarget(CDialog* pOwner) : m_pOwner(pOwner) {}

    // Any thread; handled in this object's thread, the window thread.
    void post(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        QMetaObject::invokeMethod(
            this,
            [this, message, wParam, lParam] {
                if (m_pOwner->m_hWnd != nullptr)
                    m_pOwner->WindowProc(message, wParam, lParam);
            },
            Qt::QueuedConnection);
    }

private:
    CDialog* m_pOwner;
};

}  // namespace platform::ui

using platform::ui::DialogWindow;
using platform::ui::FindControl;
using platform::ui::MessageTarget;

CDialog::CDialog(const DialogTemplate& tmpl, CWnd* pParentWnd)
    : m_template(tmpl), m_pParentWnd(pParentWnd), m_pTarget(std::make_unique<MessageTarget>(this))
{
}

CDialog::~CDialog()
{
    DestroyWindow();
    CWinApp* pApp = AfxGetApp();
    if (pApp != nullptr && pApp->m_pMainWnd == this)
        pApp->m_pMainWnd = nullptr;
}

void CDialog::Bind(int nID, CWnd& rControl) { m_bound[nID] = &rControl; }

CWnd* CDialog::GetDlgItem(int nID)
{
    if (auto it = m_bound.find(nID); it != m_bound.end() && it->second->GetWidget() != nullptr)
        return it->second;
    QWidget* pControl = FindControl(m_pWidget.data(), nID);
    if (pControl == nullptr)
        return nullptr;
    auto& temporary = m_temporary[nID];
    if (!temporary)
        temporary = std::make_unique<CWnd>();
    temporary->Attach(pControl, nID);
    return temporary.get();
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx{this, bSaveAndValidate};
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::OnCommand(UINT nID)
{
    if (nID == IDOK) {
        OnOK();
        return TRUE;
    }
    if (nID == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

BOOL CDialog::OnControlNotify(UINT, UINT) { return FALSE; }

void CDialog::OnTimer(UINT_PTR) {}

LRESULT CDialog::WindowProc(UINT, WPARAM, LPARAM) { return 0; }

HWND CDialog::GetSafeHwnd() const { return m_hWnd; }

void CDialog::EndDialog(int nResult)
{
    m_bEnded = true;
    m_nResult = nResult;
    if (auto* w = qobject_cast<QDialog*>(m_pWidget.data()))
        w->done(nResult);
}

INT_PTR CDialog::DoModal()
{
    CreateFromTemplate();
    m_hWnd = m_pTarget.get();
    auto* w = static_cast<DialogWindow*>(m_pWidget.data());
    m_bEnded = false;
    m_nResult = -1;
    if (OnInitDialog()) {
        for (const DialogControl& c : m_template.controls) {
            QWidget* pControl = FindControl(w, c.id);
            if ((c.style & WS_TABSTOP) && pControl != nullptr && pControl->isEnabled()) {
                pControl->setFocus();
                break;
            }
        }
    }
    if (!m_bEnded)
        w->exec();
    const INT_PTR nResult = m_bEnded ? m_nResult : -1;
    // The owner becomes the active window again, as it was before the box
    // (a window manager mostly does this, but a session may run without one).
    QPointer<QWidget> pOwner = w->parentWidget();
    DestroyWindow();
    if (pOwner != nullptr && pOwner->isVisible())
        pOwner->activateWindow();
    CWinApp* pApp = AfxGetApp();
    if (pApp != nullptr && pApp->m_pMainWnd == this)
        pApp->m_pMainWnd = nullptr;
    return nResult;
}

void CDialog::DestroyWindow()
{
    m_hWnd = nullptr;
    // The timers are the window's children and go with it.
    m_timers.clear();
    m_temporary.clear();
    delete m_pWidget.data();
    Detach();
}

HICON CDialog::SetIcon(HICON hIcon, BOOL)
{
    if (m_pWidget && hIcon != nullptr)
        m_pWidget->setWindowIcon(hIcon->icon);
    return hIcon;
}
