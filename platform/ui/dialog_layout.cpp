// Building a dialog's window and controls from its template.
#include <algorithm>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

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

}  // namespace

using platform::ui::DialogWindow;
using platform::ui::kCtrlIdProperty;

void CDialog::CreateFromTemplate()
{
    DestroyWindow();
    InstallAccessibleFactory();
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
