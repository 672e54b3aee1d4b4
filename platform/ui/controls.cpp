// The controls: texts, enabled state, combo-box items, the progress bar, and
// binding a control object to a dialog's control.
#include <algorithm>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/translation.h"


CWnd::CWnd() = default;
CWnd::~CWnd() = default;

// Only records the widget and its id. Every other method fetches the pointer again at each call
// and has a fallback result for null, so a control may be used before it is attached or after
// Detach().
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

// The type tests decide which Qt property counts as the text. A widget that is no label, button or
// top-level window is left unchanged, so a combo box ignores this call although GetWindowText()
// reads its current item.
void CWnd::SetWindowText(const char* lpszString)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return;
    const QString text = platform::ui::TranslatedText(lpszString);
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
    // Returns bytes in the locale's encoding, the same one the combo box methods decode their
    // strings from.
    return text.toLocal8Bit().toStdString();
}

BOOL CWnd::EnableWindow(BOOL bEnable)
{
    QWidget* w = m_pWidget.data();
    if (w == nullptr)
        return FALSE;
    // Read before the change, because the result tells the earlier state. Qt also counts a widget
    // as disabled while its parent is, so TRUE need not mean that this control itself was switched
    // off.
    const BOOL bWasDisabled = !w->isEnabled();
    w->setEnabled(bEnable != FALSE);
    return bWasDisabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_pWidget && m_pWidget->isEnabled(); }

// Qt reports a widget as visible only when its ancestors are shown too, so this is FALSE for
// controls of a dialog not yet shown.
BOOL CWnd::IsWindowVisible() const { return m_pWidget && m_pWidget->isVisible(); }

int CComboBox::AddString(const char* lpszString)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr)
        return CB_ERR;
    const QString text = QString::fromLocal8Bit(lpszString);
    combo->addItem(text);  // its data reads as 0 until set
    // The dropped-down list may cut a long name too.
    combo->setItemData(combo->count() - 1, text, Qt::ToolTipRole);
    // The item was appended, so its index is the last one.
    return combo->count() - 1;
}

int CComboBox::InsertString(int nIndex, const char* lpszString)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr || nIndex > combo->count())
        return CB_ERR;
    // A negative index appends. An index equal to the count is accepted and appends as well; with
    // 3 items, -1 and 3 both insert at 3, while 4 is refused above.
    const int nAt = nIndex < 0 ? combo->count() : nIndex;
    const QString text = QString::fromLocal8Bit(lpszString);
    combo->insertItem(nAt, text);
    combo->setItemData(nAt, text, Qt::ToolTipRole);
    return nAt;
}

int CComboBox::DeleteString(UINT nIndex)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    // The unsigned comparison also refuses a negative index passed in, which arrives as a very
    // large number.
    if (combo == nullptr || nIndex >= static_cast<UINT>(combo->count()))
        return CB_ERR;
    combo->removeItem(static_cast<int>(nIndex));
    return combo->count();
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
    // Stored under Qt's default user role, apart from the tooltip text kept under its own role, so
    // neither overwrites the other.
    combo->setItemData(nIndex, QVariant::fromValue<qulonglong>(dwItemData));
    return 0;
}

DWORD_PTR CComboBox::GetItemData(int nIndex) const
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    // The error travels in the same type as the data, so a stored value equal to the converted
    // CB_ERR looks like a failure.
    if (combo == nullptr || nIndex < 0 || nIndex >= combo->count())
        return static_cast<DWORD_PTR>(CB_ERR);
    return static_cast<DWORD_PTR>(combo->itemData(nIndex).toULongLong());
}

int CComboBox::SetCurSel(int nSelect)
{
    auto* combo = qobject_cast<QComboBox*>(m_pWidget.data());
    if (combo == nullptr)
        return CB_ERR;
    // An index outside the list clears the selection and still returns CB_ERR, so a caller that
    // passes -1 on purpose to deselect gets CB_ERR although the call did its work.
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
    // Qt gives -1 when nothing is selected.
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
    // Qt resets the bar when its current value falls outside the new range; GetPos() then reads as
    // the lower end.
    if (auto* bar = qobject_cast<QProgressBar*>(m_pWidget.data()))
        bar->setRange(nLower, nUpper);
}

int CProgressCtrl::SetPos(int nPos)
{
    auto* bar = qobject_cast<QProgressBar*>(m_pWidget.data());
    if (bar == nullptr)
        return 0;
    // Taken before the value changes. With a range of 0 to 100 at 40, SetPos(150) shows 100 and
    // returns 40.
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
    // Qt's reset (as after a new range) leaves the value below the range.
    return std::max(bar->value(), bar->minimum());
}

// Moves a dialog control over to the caller's own object: the widget is taken from the object the
// dialog currently returns for the id, then rControl is bound under that id. An unknown id, or an
// rControl the dialog already returns, changes nothing.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    CWnd* pItem = pDX->m_pDlgWnd->GetDlgItem(nIDC);
    if (pItem == nullptr || &rControl == pItem)
        return;
    rControl.Attach(pItem->GetWidget(), nIDC);
    pDX->m_pDlgWnd->Bind(nIDC, rControl);
}
