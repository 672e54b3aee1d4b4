#pragma once
// Drives modal dialogs from inside their own loops. A script is a list of
// steps, each waiting for a condition and then acting. The actions run as
// posted events, so an action that opens a modal box blocks only itself,
// while the script goes on inside the box's loop and can answer it.
//
// A step that waits too long fails the script; it then closes every modal
// window, so that the test ends instead of hanging.
#include <functional>
#include <utility>
#include <vector>

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QProgressBar>

#include "app/reflash_dlg.h"

namespace testing_ui {

// The update dialog with its window open to a script; no handler is called directly.
class ObservedReflashDlg : public CReflashDlg {
public:
    QWidget* window() const { return GetWidget(); }
    QWidget* control(int id) { return GetDlgItem(id) != nullptr ? GetDlgItem(id)->GetWidget() : nullptr; }
    QString updateText()
    {
        auto* button = qobject_cast<QPushButton*>(control(IDC_UPDATE));
        return button != nullptr ? button->text() : QString();
    }
    int progress()
    {
        auto* bar = qobject_cast<QProgressBar*>(control(IDC_PROGRESS));
        return bar != nullptr ? bar->value() : -1;
    }
};

class Script {
public:
    using Check = std::function<bool()>;
    using Action = std::function<void()>;

    // Waits for `ready`, then runs `act` once.
    Script& then(QString what, Check ready, Action act = {})
    {
        m_steps.push_back({std::move(what), std::move(ready), std::move(act)});
        return *this;
    }

    // Starts polling; runs within whatever modal loop comes next.
    void start(int timeoutMs = 15000)
    {
        m_timeoutMs = timeoutMs;
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_clock.start();
        m_timer.start();
    }

    bool finished() const { return m_next == m_steps.size() && m_failure.isEmpty(); }
    // Empty when every step ran; else the step that timed out or never came.
    QString failure() const
    {
        if (!m_failure.isEmpty() || m_next == m_steps.size())
            return m_failure;
        return "ended before: " + m_steps[m_next].what;
    }

private:
    struct Step {
        QString what;
        Check ready;
        Action act;
    };

    void poll()
    {
        if (m_next == m_steps.size()) {
            m_timer.stop();
            return;
        }
        Step& step = m_steps[m_next];
        if (step.ready()) {
            ++m_next;
            m_clock.restart();
            if (step.act)
                QTimer::singleShot(0, step.act);
            return;
        }
        if (m_clock.elapsed() > m_timeoutMs) {
            m_failure = "timed out waiting for: " + step.what;
            m_next = m_steps.size();
            m_timer.stop();
            CloseAllModals();
        }
    }

    // Stops with the script: a later test's dialogs are not touched.
    void CloseAllModals()
    {
        QTimer::singleShot(0, &m_timer, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w == nullptr)
                return;
            // A question box can only be answered, not closed.
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box != nullptr && !box->buttons().isEmpty())
                box->buttons().constFirst()->click();
            else
                w->close();
            CloseAllModals();
        });
    }

    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    QTimer m_timer;
    QElapsedTimer m_clock;
    int m_timeoutMs = 15000;
    QString m_failure;
};

// The modal window on top, if it has this title.
inline QWidget* ModalTitled(const QString& title)
{
    QWidget* w = QApplication::activeModalWidget();
    return (w != nullptr && w->isVisible() && w->windowTitle() == title) ? w : nullptr;
}

inline QMessageBox* TopMessageBox()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return (box != nullptr && box->isVisible()) ? box : nullptr;
}

inline QPushButton* ButtonWithText(QWidget* parent, const QString& text)
{
    for (QPushButton* b : parent->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

inline QStringList LabelTexts(QWidget* parent)
{
    QStringList texts;
    for (QLabel* l : parent->findChildren<QLabel*>())
        if (!l->text().isEmpty())
            texts << l->text();
    return texts;
}

// A click that comes the way the window system delivers one, so that a
// window blocked by a modal one does not get it.
inline void SystemClick(QWidget* w)
{
    QWidget* top = w->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
}

// Opens the window menu the way a right click does and picks an entry.
inline bool PickFromWindowMenu(QWidget* window, const QString& entry)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), window->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(window, &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr)
        return false;
    for (QAction* action : menu->actions()) {
        if (action->text() == entry) {
            menu->close();
            action->trigger();
            return true;
        }
    }
    menu->close();
    return false;
}

}  // namespace testing_ui
