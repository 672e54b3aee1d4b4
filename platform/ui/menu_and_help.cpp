// The window menu (Move, Close and what the dialog adds) and help requests.
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QWhatsThis>
#include <QWindow>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"


namespace platform::ui {

void DialogWindow::keyPressEvent(QKeyEvent* e)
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

void DialogWindow::contextMenuEvent(QContextMenuEvent* e)
{
    e->accept();
    m_pOwner->ShowWindowMenu(e->reason() == QContextMenuEvent::Mouse ? e->globalPos() : KeyboardMenuPos());
}

bool DialogWindow::event(QEvent* e)
{
    // The title bar's help button: Qt enters What's This mode and tells
    // each top-level window once. The dialog the request is for (the
    // one in front) answers it as a help request instead; the others,
    // a closed port list's popup among them, leave it alone.
    if (e->type() == QEvent::EnterWhatsThisMode && (m_pOwner->Template().exStyle & WS_EX_CONTEXTHELP) &&
        QApplication::activeModalWidget() == this) {
        if (QWhatsThis::inWhatsThisMode())
            QWhatsThis::leaveWhatsThisMode();
        QMetaObject::invokeMethod(this, [this] { RequestHelp(); }, Qt::QueuedConnection);
        return true;
    }
    return QDialog::event(e);
}

void DialogWindow::RequestHelp()
{
    HELPINFO hi;
    if (QWidget* focus = focusWidget())
        hi.iCtrlId = focus->property(kCtrlIdProperty).toInt();
    const QPoint pos = QCursor::pos();
    hi.MousePosX = pos.x();
    hi.MousePosY = pos.y();
    m_pOwner->OnHelpInfo(&hi);
}

QPoint DialogWindow::KeyboardMenuPos() const
{
    const QWidget* focus = focusWidget();
    if (focus != nullptr)
        return focus->mapToGlobal(QPoint(0, focus->height()));
    return mapToGlobal(QPoint(0, 0));
}

}  // namespace platform::ui

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, const char* lpszNewItem)
{
    m_items.push_back({nFlags, nIDNewItem, lpszNewItem == nullptr ? std::string() : std::string(lpszNewItem)});
    return TRUE;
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
        QAction* action = menu->addAction(platform::ui::TranslatedText(item.text.c_str()));
        const UINT nID = static_cast<UINT>(item.id);
        // Carried out once the menu has closed, as a system command.
        QObject::connect(action, &QAction::triggered, w, [this, nID] { OnSysCommand(nID, 0); }, Qt::QueuedConnection);
    }
    menu->popup(globalPos);
}

CMenu* CDialog::GetSystemMenu(BOOL)
{
    return (m_pWidget && (m_template.style & WS_SYSMENU)) ? &m_sysMenu : nullptr;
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

// A dialog that does not answer help itself (a box over the main window)
// takes the application's help: what the main window gives. Without a main
// window that answers, it reports that help cannot start (the program ships
// no help file), in the application's own box: its name as caption, the
// exclamation icon.
BOOL CDialog::OnHelpInfo(HELPINFO* pHelpInfo)
{
    CWinApp* pApp = AfxGetApp();
    auto* pMain = pApp != nullptr ? dynamic_cast<CDialog*>(pApp->m_pMainWnd) : nullptr;
    if (pMain != nullptr && pMain != this && pMain->m_hWnd != nullptr) {
        HELPINFO hi = pHelpInfo != nullptr ? *pHelpInfo : HELPINFO{};
        return pMain->OnHelpInfo(&hi);
    }
    MessageBox(QT_TRANSLATE_NOOP("Reflasher", "Failed to launch help."), nullptr, MB_OK | MB_ICONWARNING);
    return TRUE;
}
