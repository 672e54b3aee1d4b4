#pragma once
// What the dialog layer's files share: the Qt window behind a CDialog and
// the property that carries a control's id. Only platform/ui uses this.
#include <QDialog>
#include <QPoint>

#include "platform/ui/dialog.h"

namespace platform::ui {

// The dynamic property that holds a control's id.
inline constexpr const char* kCtrlIdProperty = "dlgCtrlId";

// The control with this id among the window's own controls, or null.
QWidget* FindControl(QWidget* pWindow, int nID);

// From the first dialog or box on: an auto-repeated Return or Space presses
// no button.
void InstallKeyRepeatGuard();

// The window of a CDialog: hands Escape, the close box, F1, the title bar's
// help button and the menu keys to the dialog's handlers.
class DialogWindow final : public QDialog {
public:
    DialogWindow(CDialog* pOwner, QWidget* pParent, Qt::WindowFlags flags) : QDialog(pParent, flags), m_pOwner(pOwner) {}

    // Escape, the close box, Alt+F4: OnCancel, which ends the dialog with
    // IDCANCEL unless the dialog chooses to stay.
    void reject() override { m_pOwner->OnCancel(); }
    void accept() override { m_pOwner->OnOK(); }

protected:
    // F1 and the menu keys (Menu, Shift+F10); the rest as QDialog has them.
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool event(QEvent* e) override;

private:
    void RequestHelp();
    QPoint KeyboardMenuPos() const;

    CDialog* m_pOwner;
};

}  // namespace platform::ui
