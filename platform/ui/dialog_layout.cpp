// Building a dialog's window and controls from its template.
#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_window.h"
#include "platform/ui/icon.h"
#include "platform/ui/translation.h"
#include "platform/ui/win_app.h"

namespace {

// Screen readers: a dialog's etched line is a separator (Qt would call a
// plain frame a "frame", which reads as a window).
const char* const kSeparatorProperty = "dlgSeparator";

QAccessibleInterface* DialogAccessibleFactory(const QString&, QObject* pObject)
{
    if (pObject == nullptr || !pObject->isWidgetType() || !pObject->property(kSeparatorProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(pObject), QAccessible::Separator);
}

void InstallAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(DialogAccessibleFactory);
        return true;
    }();
    (void)installed;
}

// A held Return or Space repeats its press many times a second: in a
// dialog or box, only a fresh press presses a button. Qt marks only some
// repeats as such: on X a repeat comes as a release and a press of the same
// moment, or (detectable repeat) as a press while the key is down.
class KeyRepeatGuard final : public QObject {
public:
    bool eventFilter(QObject* pObject, QEvent* e) override
    {
        if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease)
            return false;
        const auto* key = static_cast<QKeyEvent*>(e);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Select:
            break;
        default:
            return false;
        }
        auto* w = qobject_cast<QWidget*>(pObject);
        if (w == nullptr || qobject_cast<QDialog*>(w->window()) == nullptr)
            return false;
        // An event that goes on to the parent is judged once: the same event
        // again, now at an ancestor of the widget that had it. (Events made
        // one after another may share an address and a time.)
        auto* pLastWidget = qobject_cast<QWidget*>(m_pLastReceiver.data());
        if (e == m_pLast && key->timestamp() == m_lastTime && e->type() == m_lastType && pLastWidget != nullptr &&
            w != pLastWidget && w->isAncestorOf(pLastWidget)) {
            m_pLastReceiver = w;
            return Judged(e, m_bLastBlocked);
        }
        m_pLast = e;
        m_pLastReceiver = w;
        m_lastTime = key->timestamp();
        m_lastType = e->type();
        Held& held = m_held[key->key()];
        bool bRepeat = key->isAutoRepeat();
        if (e->type() == QEvent::KeyPress) {
            // The same moment as a release that ended a press held a while
            // (a tap made by a program may press and release in one moment).
            const bool bPaired = key->timestamp() != 0 && key->timestamp() == held.releasedAt &&
                                 held.releasedAt > held.pressedAt;
            // Down without a release: held, unless the release went to
            // another window and the key has long been quiet.
            const auto now = std::chrono::steady_clock::now();
            const bool bHeld = held.down && now - held.lastPress < std::chrono::seconds(2);
            bRepeat = bRepeat || bHeld || bPaired;
            held.down = true;
            held.pressedAt = key->timestamp();
            held.lastPress = now;
        } else if (!bRepeat) {
            held.down = false;
            held.releasedAt = key->timestamp();
        }
        m_bLastBlocked = bRepeat;
        return Judged(e, bRepeat);
    }

private:
    // A swallowed key is taken as handled: Qt 6.8 hands a key event that no
    // one accepted on to the parent widgets, the dialog's default button
    // among them.
    static bool Judged(QEvent* e, bool bBlocked)
    {
        if (bBlocked)
            e->accept();
        return bBlocked;
    }

    struct Held {
        bool down = false;
        std::chrono::steady_clock::time_point lastPress{};
        quint64 pressedAt = 0;
        quint64 releasedAt = 0;
    };
    std::map<int, Held> m_held;
    const QEvent* m_pLast = nullptr;
    QPointer<QObject> m_pLastReceiver;
    quint64 m_lastTime = 0;
    QEvent::Type m_lastType = QEvent::None;
    bool m_bLastBlocked = false;
};

// The closed list shows what fits of the chosen name; a name it cuts is
// there whole in its tooltip and for a screen reader.
void ShowCutName(QComboBox* combo)
{
    const QString text = combo->currentText();
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.currentText = text;
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    const bool cut = combo->fontMetrics().horizontalAdvance(text) > field.width();
    combo->setToolTip(cut ? text : QString());
    combo->setAccessibleDescription(cut ? text : QString());
}

}  // namespace

namespace platform::ui {

void InstallKeyRepeatGuard()
{
    static KeyRepeatGuard* guard = [] {
        auto* g = new KeyRepeatGuard;
        QCoreApplication::instance()->installEventFilter(g);
        return g;
    }();
    (void)guard;
}

}  // namespace platform::ui

using platform::ui::DialogWindow;
using platform::ui::kCtrlIdProperty;

void CDialog::CreateFromTemplate()
{
    DestroyWindow();
    InstallAccessibleFactory();
    platform::ui::InstallKeyRepeatGuard();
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
    w->setWindowTitle(platform::ui::TranslatedText(m_template.caption));

    // Dialog units: x in quarters of the font's average character width,
    // y in eighths of its height.
    const QFontMetrics fm(w->font());
    const int baseX = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
    const int baseY = fm.height();
    auto px = [baseX](int dx) { return (dx * baseX + 2) / 4; };
    auto py = [baseY](int dy) { return (dy * baseY + 4) / 8; };
    w->setFixedSize(px(m_template.cx), py(m_template.cy));

    // A label's access key moves the focus to the next control that takes it.
    std::vector<QLabel*> labelsWithKeys;
    for (const DialogControl& c : m_template.controls) {
        QWidget* pControl = nullptr;
        QRect rect(px(c.x), py(c.y), px(c.cx), py(c.cy));
        switch (c.kind) {
        case ControlKind::Static:
            if ((c.style & 0x1F) == SS_ETCHEDHORZ) {
                auto* line = new QFrame(w);
                line->setProperty(kSeparatorProperty, true);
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
                const QString text = platform::ui::TranslatedText(c.text);
                if (!(c.style & SS_NOPREFIX) && text.contains(u'&'))
                    labelsWithKeys.push_back(label);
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
            auto* button = new QPushButton(platform::ui::TranslatedText(c.text), w);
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
            const int nID = c.id;
            // Only the user's choice of an item (mouse, keys, wheel) is a
            // selection change; the program's own SetCurSel is not.
            QObject::connect(combo, &QComboBox::activated, w,
                             [this, nID] { OnControlNotify(static_cast<UINT>(nID), CBN_SELCHANGE); });
            QObject::connect(combo, &QComboBox::currentTextChanged, combo, [combo] { ShowCutName(combo); });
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
        if (c.accessibleName != nullptr)
            pControl->setAccessibleName(platform::ui::TranslatedText(c.accessibleName));
        if (c.kind == ControlKind::Button || c.kind == ControlKind::ComboBox) {
            pControl->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
            for (QLabel* label : std::exchange(labelsWithKeys, {}))
                label->setBuddy(pControl);
        }
        pControl->setEnabled(!(c.style & WS_DISABLED));
        pControl->setVisible((c.style & WS_VISIBLE) != 0);
    }

    m_sysMenu = CMenu();
    if (m_template.style & WS_SYSMENU) {
        m_sysMenu.AppendMenu(MF_STRING, SC_MOVE, QT_TRANSLATE_NOOP("Reflasher", "&Move"));
        m_sysMenu.AppendMenu(MF_STRING, SC_CLOSE, QT_TRANSLATE_NOOP("Reflasher", "&Close\tAlt+F4"));
    }
}
