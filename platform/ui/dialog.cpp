#include "platform/ui/dialog.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWhatsThis>
#include <QWindow>

#include "platform/ui/icon.h"
#include "platform/ui/win_app.h"

namespace {

const char* const kCtrlIdProperty = "dlgCtrlId";

QString FromAnsi(const char* psz) { return psz == nullptr ? QString() : QString::fromLocal8Bit(psz); }

QEvent::Type PostedMessageType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class PostedMessage final : public QEvent {
public:
    PostedMessage(UINT message, WPARAM wParam, LPARAM lParam)
        : QEvent(PostedMessageType()), m_message(message), m_wParam(wParam), m_lParam(lParam)
    {
    }
    UINT m_message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

QWidget* FindControl(QWidget* pWindow, int nID)
{
    if (pWindow == nullptr)
        return nullptr;
    for (QWidget* child : pWindow->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->property(kCtrlIdProperty).toInt() == nID && child->property(kCtrlIdProperty).isValid())
            return child;
    }
    return nullptr;
}

}  // namespace

namespace platform::ui {

// The dialog's posted-message target: lives as long as the dialog object,
// so a transmitter may keep posting to it after the window is gone.
class MessageTarget final : public QObject, public NotifyTarget {
public:
    explicit MessageTarget(CDialog* pOwner) : m_pOwner(pOwner) {}

    // Any thread.
    void post(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        QCoreApplication::postEvent(this, new PostedMessage(message, wParam, lParam));
    }

    bool event(QEvent* e) override
    {
        if (e->type() != PostedMessageType())
            return QObject::event(e);
        auto* msg = static_cast<PostedMessage*>(e);
        if (m_pOwner->m_hWnd != nullptr)
            m_pOwner->WindowProc(msg->m_message, msg->m_wParam, msg->m_lParam);
        return true;
    }

private:
    CDialog* m_pOwner;
};

class DialogWindow final : public QDialog {
public:
    DialogWindow(CDialog* pOwner, QWidget* pParent, Qt::WindowFlags flags) : QDialog(pParent, flags), m_pOwner(pOwner)
    {
        if (m_pOwner->Template().exStyle & WS_EX_CONTEXTHELP)
            qApp->installEventFilter(this);
    }

    // Escape, the close box, Alt+F4: IDCANCEL.
    void reject() override { m_pOwner->OnCancel(); }
    void accept() override { m_pOwner->OnOK(); }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
            e->accept();
            RequestHelp();
            return;
        }
        if (e->key() == Qt::Key_Menu || (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier)) {
            e->accept();
            m_pOwner->ShowWindowMenu(KeyboardMenuPos());
            return;
        }
        QDialog::keyPressEvent(e);
    }

    void contextMenuEvent(QContextMenuEvent* e) override
    {
        e->accept();
        m_pOwner->ShowWindowMenu(e->reason() == QContextMenuEvent::Mouse ? e->globalPos() : KeyboardMenuPos());
    }

    bool eventFilter(QObject* pObject, QEvent* e) override
    {
        // The title bar's help button: Qt would enter What's This mode; this
        // dialog answers it as a help request instead.
        if (e->type() == QEvent::EnterWhatsThisMode && QApplication::activeModalWidget() == this) {
            if (QWhatsThis::inWhatsThisMode())
                QWhatsThis::leaveWhatsThisMode();
            QMetaObject::invokeMethod(this, [this] { RequestHelp(); }, Qt::QueuedConnection);
            return true;
        }
        return QDialog::eventFilter(pObject, e);
    }

private:
    void RequestHelp()
    {
        HELPINFO hi;
        if (QWidget* focus = focusWidget())
            hi.iCtrlId = focus->property(kCtrlIdProperty).toInt();
        const QPoint pos = QCursor::pos();
        hi.MousePosX = pos.x();
        hi.MousePosY = pos.y();
        m_pOwner->OnHelpInfo(&hi);
    }

    QPoint KeyboardMenuPos() const
    {
        const QWidget* focus = focusWidget();
        if (focus != nullptr)
            return focus->mapToGlobal(QPoint(0, focus->height()));
        return mapToGlobal(QPoint(0, 0));
    }

    CDialog* m_pOwner;
};

// A message box that, with Yes and No, can only be answered by one of them.
class MessageBoxWindow final : public QMessageBox {
public:
    MessageBoxWindow(QWidget* pParent, bool bButtonsOnly) : QMessageBox(pParent), m_bButtonsOnly(bButtonsOnly) {}

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        if (m_bButtonsOnly && e->matches(QKeySequence::Cancel)) {
            e->accept();
            return;
        }
        QMessageBox::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent* e) override
    {
        if (m_bButtonsOnly) {
            e->ignore();
            return;
        }
        QMessageBox::closeEvent(e);
    }

private:
    bool m_bButtonsOnly;
};

}  // namespace platform::ui

using platform::ui::DialogWindow;
using platform::ui::MessageTarget;

// ---- CMenu

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, const char* lpszNewItem)
{
    m_items.push_back({nFlags, nIDNewItem, lpszNewItem == nullptr ? std::string() : std::string(lpszNewItem)});
    return TRUE;
}

// ---- CWnd and the controls

CWnd::CWnd() = default;
CWnd::~CWnd() = default;

void CWnd::Attach(QWidget* pWidget, int nID)
{
    m_pWidget = pWidget;
    m_nID = nID;
}

void CWnd::Detach()
{
    m_pWidget = nullptr;
    m_nID = 0;
}

void CWnd::SetWindowText(const char* lpszString)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return;
    const QString text = FromAnsi(lpszString);
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(text);
    else if (w->isWindow())
        w->setWindowTitle(text);
}

std::string CWnd::GetWindowText() const
{
    QWidget* w = m_pWidget.data();
    QString text;
    if (w == nullptr)
        return {};
    if (auto* label = qobject_cast<QLabel*>(w))
        text = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        text = button->text();
    else if (auto* combo = qobject_cast<QComboBox*>(w))
        text = combo->currentText();
    else if (w->isWindow())
        text = w->windowTitle();
    return text.toLocal8Bit().toStdString();
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return FALSE;
    const BOOL bWasDisabled = !w->isEnabled();
    w->setEnabled(bEnable != FALSE);
    return bWasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_pWidget && m_pWidget->isEnabled(); }

BOOL CWnd::IsWindowVisible() const { return m_pWidget && m_pWidget->isVisible(); }

int CComboBox::AddString(const char* lpszString)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr)
        return CB_ERR;
    combo->addItem(FromAnsi(lpszString), QVariant::fromValue<qulonglong>(0));
    return combo->count() - 1;
}

void CComboBox::ResetContent()
{
    if (auto* combo = qobject_cast<QComboBox*>(m_pWidget.data()))
        combo->clear();
}

int CComboBox::GetCount() const
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    return combo == nullptr ? CB_ERR : combo->count();
}

int CComboBox::SetItemData(int nIndex, DWORD_PTR dwItemData)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr || nIndex < 0 || nIndex >= combo->count())
        return CB_ERR;
    combo->setItemData(nIndex, QVariant::fromValue<qulonglong>(dwItemData));
    return 0;
}

DWORD_PTR CComboBox::GetItemData(int nIndex) const
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr || nIndex < 0 || nIndex >= combo->count())
        return static_cast<DWORD_PTR>(CB_ERR);
    return static_cast<DWORD_PTR>(combo->itemData(nIndex).toULongLong());
}

int CComboBox::SetCurSel(int nSelect)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr)
        return CB_ERR;
    if (nSelect < 0 || nSelect >= combo->count()) {
        combo->setCurrentIndex(-1);
        return CB_ERR;
    }
    combo->setCurrentIndex(nSelect);
    return nSelect;
}

int CComboBox::GetCurSel() const
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    return combo == nullptr ? CB_ERR : combo->currentIndex();
}

std::string CComboBox::GetLBText(int nIndex) const
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr || nIndex < 0 || nIndex >= combo->count())
        return {};
    return combo->itemText(nIndex).toLocal8Bit().toStdString();
}

void CProgressCtrl::SetRange(short nLower, short nUpper)
{
    if (auto* bar = qobject_cast<QProgressBar*>(m_pWidget.data()))
        bar->setRange(nLower, nUpper);
}

int CProgressCtrl::SetPos(int nPos)
{
    auto* bar = qobject_cast<QProgressBar*>(m_pWidget.data());
    if (bar == nullptr)
        return 0;
    const int nPrevious = GetPos();
    // A position outside the range is held at its end, where Qt would ignore it.
    bar->setValue(std::clamp(nPos, bar->minimum(), bar->maximum()));
    return nPrevious;
}

int CProgressCtrl::GetPos() const
{
    auto* bar = qobject_cast<QProgressBar*>(m_pWidget.data());
    if (bar == nullptr)
        return 0;
    return bar->value() < bar->minimum() ? bar->minimum() : bar->value();
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    CWnd* pItem = pDX->m_pDlgWnd->GetDlgItem(nIDC);
    if (pItem == nullptr || &rControl == pItem)
        return;
    rControl.Attach(pItem->GetWidget(), nIDC);
    pDX->m_pDlgWnd->Bind(nIDC, rControl);
}

// ---- CDialog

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

void CDialog::OnSysCommand(UINT nID, LPARAM)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return;
    switch (nID & 0xFFF0) {
    case SC_MOVE:
        if (QWindow* window = w->windowHandle())
            window->startSystemMove();
        break;
    case SC_CLOSE:
        w->close();
        break;
    default:
        break;
    }
}

void CDialog::OnTimer(UINT_PTR) {}

// A dialog that does not answer help itself gets the application's Help
// command, which would start the system's help engine with the help file.
// There is no such engine here, so it reports that help cannot start, in the
// application's own box (its name as caption, the exclamation icon).
BOOL CDialog::OnHelpInfo(HELPINFO*)
{
    MessageBox("Failed to launch help.", nullptr, MB_OK | MB_ICONWARNING);
    return TRUE;
}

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
    // (a window manager would mostly do this, but not every platform has one).
    QPointer<QWidget> pOwner = w->parentWidget();
    DestroyWindow();
    if (pOwner != nullptr && pOwner->isVisible())
        pOwner->activateWindow();
    CWinApp* pApp = AfxGetApp();
    if (pApp != nullptr && pApp->m_pMainWnd == this)
        pApp->m_pMainWnd = nullptr;
    return nResult;
}

void CDialog::CreateFromTemplate()
{
    DestroyWindow();
    QWidget* pParent = nullptr;
    if (m_pParentWnd != nullptr)
        pParent = m_pParentWnd->GetWidget();
    else if (CWinApp* pApp = AfxGetApp(); pApp != nullptr && pApp->m_pMainWnd != nullptr && pApp->m_pMainWnd != this)
        pParent = pApp->m_pMainWnd->GetWidget();
    if (pParent != nullptr)
        pParent = pParent->window();

    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (m_template.style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (m_template.exStyle & WS_EX_CONTEXTHELP)
        flags |= Qt::WindowContextHelpButtonHint;
    auto* w = new DialogWindow(this, pParent, flags);
    Attach(w, 0);
    w->setWindowTitle(FromAnsi(m_template.caption));

    // Dialog units: x in quarters of the font's average character width,
    // y in eighths of its height.
    const QFontMetrics fm(w->font());
    const int baseX = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const int baseY = fm.height();
    auto px = [baseX](int dx) { return (dx * baseX + 2) / 4; };
    auto py = [baseY](int dy) { return (dy * baseY + 4) / 8; };
    w->setFixedSize(px(m_template.cx), py(m_template.cy));

    std::vector<std::pair<QLabel*, std::size_t>> buddies;
    std::vector<QWidget*> created;
    for (std::size_t i = 0; i < m_template.controls.size(); ++i) {
        const DialogControl& c = m_template.controls[i];
        QWidget* pControl = nullptr;
        QRect rect(px(c.x), py(c.y), px(c.cx), py(c.cy));
        switch (c.kind) {
        case ControlKind::Static:
            if ((c.style & 0x1F) == SS_ETCHEDHORZ) {
                auto* line = new QFrame(w);
                line->setFrameShape(QFrame::HLine);
                line->setFrameShadow(QFrame::Sunken);
                rect.setHeight(std::max(2, rect.height()));
                pControl = line;
            } else if ((c.style & 0x1F) == SS_ICON) {
                auto* label = new QLabel(w);
                if (HICON hIcon = platform::ui::LoadIconResource(c.resource)) {
                    label->setPixmap(hIcon->icon.pixmap(32, 32));
                    rect.setSize(label->sizeHint());
                }
                pControl = label;
            } else {
                auto* label = new QLabel(w);
                label->setTextFormat(Qt::PlainText);
                const QString text = FromAnsi(c.text);
                if (!(c.style & SS_NOPREFIX) && text.contains(u'&'))
                    buddies.emplace_back(label, i);
                label->setText(text);
                label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                // The desktop's font is not the one the template was drawn
                // with: let a line of text run on to the dialog's edge rather
                // than cut it off.
                const int nRoom = w->width() - rect.x() - px(3);
                rect.setWidth(std::max(rect.width(), std::min(label->sizeHint().width(), nRoom)));
                pControl = label;
            }
            break;
        case ControlKind::Button: {
            auto* button = new QPushButton(FromAnsi(c.text), w);
            button->setDefault((c.style & 0xF) == BS_DEFPUSHBUTTON);
            const int nID = c.id;
            QObject::connect(button, &QPushButton::clicked, w, [this, nID] { OnCommand(static_cast<UINT>(nID)); });
            pControl = button;
            break;
        }
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(w);
            // The template's height includes the dropped-down list.
            rect.setHeight(combo->sizeHint().height());
            pControl = combo;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(w);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            pControl = bar;
            break;
        }
        }
        pControl->setGeometry(rect);
        pControl->setProperty(kCtrlIdProperty, c.id);
        if (c.kind == ControlKind::Button || c.kind == ControlKind::ComboBox)
            pControl->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        pControl->setEnabled(!(c.style & WS_DISABLED));
        pControl->setVisible((c.style & WS_VISIBLE) != 0);
        created.push_back(pControl);
    }
    // A label's access key moves the focus to the next control that takes it.
    for (auto [label, index] : buddies) {
        for (std::size_t j = index + 1; j < m_template.controls.size(); ++j) {
            const ControlKind kind = m_template.controls[j].kind;
            if (kind == ControlKind::Button || kind == ControlKind::ComboBox) {
                label->setBuddy(created[j]);
                break;
            }
        }
    }

    m_sysMenu = CMenu();
    if (m_template.style & WS_SYSMENU) {
        m_sysMenu.AppendMenu(MF_STRING, SC_MOVE, "&Move");
        m_sysMenu.AppendMenu(MF_STRING, SC_CLOSE, "&Close\tAlt+F4");
    }
    m_hWnd = m_pTarget.get();
}

void CDialog::DestroyWindow()
{
    m_hWnd = nullptr;
    for (auto& [id, timer] : m_timers)
        timer->stop();
    m_timers.clear();
    m_temporary.clear();
    delete m_pWidget.data();
    Detach();
}

void CDialog::ShowWindowMenu(const QPoint& globalPos)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr || m_sysMenu.Items().empty())
        return;
    auto* menu = new QMenu(w);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const CMenu::Item& item : m_sysMenu.Items()) {
        if (item.flags & MF_SEPARATOR) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(FromAnsi(item.text.c_str()));
        const UINT nID = static_cast<UINT>(item.id);
        // Carried out once the menu has closed, as a system command.
        QObject::connect(action, &QAction::triggered, w, [this, nID] {
            QMetaObject::invokeMethod(
                m_pWidget.data(), [this, nID] { OnSysCommand(nID, 0); }, Qt::QueuedConnection);
        });
    }
    menu->popup(globalPos);
}

CMenu* CDialog::GetSystemMenu(BOOL)
{
    return (m_pWidget && (m_template.style & WS_SYSMENU)) ? &m_sysMenu : nullptr;
}

HICON CDialog::SetIcon(HICON hIcon, BOOL)
{
    if (m_pWidget && hIcon != nullptr)
        m_pWidget->setWindowIcon(hIcon->icon);
    return hIcon;
}

UINT_PTR CDialog::SetTimer(UINT_PTR nIDEvent, UINT nElapse, void*)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return 0;
    QTimer*& timer = m_timers[nIDEvent];
    if (timer == nullptr) {
        timer = new QTimer(w);
        timer->setObjectName(QStringLiteral("timer %1").arg(nIDEvent));
        // A coarse timer may fire up to 5 % early.
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, w, [this, nIDEvent] { OnTimer(nIDEvent); });
    }
    timer->start(static_cast<int>(std::min<UINT>(nElapse, 0x7FFFFFFF)));
    return nIDEvent == 0 ? 1 : nIDEvent;
}

BOOL CDialog::KillTimer(UINT_PTR nIDEvent)
{
    auto it = m_timers.find(nIDEvent);
    if (it == m_timers.end() || !it->second->isActive())
        return FALSE;
    it->second->stop();
    return TRUE;
}

int CDialog::MessageBox(const char* lpszText, const char* lpszCaption, UINT nType)
{
    const bool bYesNo = (nType & 0x0F) == MB_YESNO;
    QWidget* pOwner = m_pWidget.data();
    platform::ui::MessageBoxWindow box(pOwner, bYesNo);
    QString caption = FromAnsi(lpszCaption);
    if (lpszCaption == nullptr) {
        CWinApp* pApp = AfxGetApp();
        caption = (pApp != nullptr && pApp->m_pszAppName != nullptr) ? FromAnsi(pApp->m_pszAppName) : QStringLiteral("Error");
    }
    box.setWindowTitle(caption);
    box.setTextFormat(Qt::PlainText);
    box.setText(FromAnsi(lpszText));
    switch (nType & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    if (bYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setWindowFlag(Qt::WindowCloseButtonHint, false);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
    }
    if (pOwner != nullptr)
        box.setWindowModality(Qt::WindowModal);
    box.exec();
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return 0;
    }
}
