// Message boxes, modal to their dialog.
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"

namespace {

// The box's icon for each MB_ICON..., and what a screen reader calls it.
struct BoxIcon {
    UINT type;
    QMessageBox::Icon icon;
    const char* name;
};
constexpr BoxIcon kBoxIcons[] = {
    {MB_ICONERROR, QMessageBox::Critical, QT_TRANSLATE_NOOP("Reflasher", "Error")},
    {MB_ICONQUESTION, QMessageBox::Question, QT_TRANSLATE_NOOP("Reflasher", "Question")},
    {MB_ICONWARNING, QMessageBox::Warning, QT_TRANSLATE_NOOP("Reflasher", "Warning")},
    {MB_ICONINFORMATION, QMessageBox::Information, QT_TRANSLATE_NOOP("Reflasher", "Information")},
};

// A message box that, with Yes and No, can only be answered by one of them;
// when No is its default, Escape answers No.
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

}  // namespace


int CDialog::MessageBox(const char* lpszText, const char* lpszCaption, UINT nType)
{
    const bool bYesNo = (nType & 0x0F) == MB_YESNO;
    const bool bNoFirst = bYesNo && (nType & 0xF00) == MB_DEFBUTTON2;
    QWidget* pOwner = m_pWidget.data();
    platform::ui::InstallKeyRepeatGuard();
    MessageBoxWindow box(pOwner, bYesNo && !bNoFirst);
    const CWinApp* pApp = AfxGetApp();
    if (lpszCaption != nullptr)
        box.setWindowTitle(platform::ui::TranslatedText(lpszCaption));
    else if (pApp != nullptr && pApp->m_pszAppName != nullptr)
        box.setWindowTitle(QString::fromLocal8Bit(pApp->m_pszAppName));
    else
        box.setWindowTitle(platform::ui::TranslatedText("Error"));
    box.setTextFormat(Qt::PlainText);
    box.setText(platform::ui::TranslatedText(lpszText));
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString iconName;
    for (const BoxIcon& kind : kBoxIcons) {
        if ((nType & 0xF0) == kind.type) {
            icon = kind.icon;
            iconName = platform::ui::TranslatedText(kind.name);
        }
    }
    box.setIcon(icon);
    if (bYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(bNoFirst ? QMessageBox::No : QMessageBox::Yes);
        if (bNoFirst)
            box.setEscapeButton(QMessageBox::No);
        box.setWindowFlag(Qt::WindowCloseButtonHint, false);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
    }
    // Screen readers announce the box as an alert with its caption and text;
    // its icon is named for what it says.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
        label->setAccessibleName(iconName);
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
