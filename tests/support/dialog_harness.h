#pragma once
// Runs the program's real dialogs modally in a test, in two ways that can be
// mixed:
//
// - RunDialog runs a dialog with a script inside its modal loop; a
//   BoxAnswerer answers modal boxes from a timer, checks each one against
//   what the test expects, and RunDialog fails the test on any box that was
//   not expected or not as expected. A watchdog ends a run that a stray box
//   or a lost notification would otherwise hang.
// - A Script is a list of steps, each waiting for a condition and then
//   acting. The actions run as posted events, so an action that opens a
//   modal box blocks only itself, while the script goes on inside the box's
//   loop and can answer it. A step that waits too long fails the script; it
//   then closes every modal window, so that the test ends instead of hanging.
#include <deque>
#include <functional>
#include <source_location>
#include <utility>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "app/reflash_dlg.h"

namespace dialogtest {

struct ExpectedBox {
    QString text;
    QString caption;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon;
    QMessageBox::StandardButton answer;
    int holdMs = 0;                      // keep the box open this long before answering
    std::function<void()> whileOpen{};   // runs once, when the box is first seen
};

inline ExpectedBox RebootNotice(int holdMs = 0, std::function<void()> whileOpen = {})
{
    return {QStringLiteral("Please wait until the KV-51 has rebooted\n\n"
                           "  If this has not happened in 1 minute, the update\n"
                           "          failed and you will have to retry.\n"),
            QStringLiteral("Transmission complete..."),
            QMessageBox::Ok,
            QMessageBox::Information,
            QMessageBox::Ok,
            holdMs,
            std::move(whileOpen)};
}

inline ExpectedBox Question(const char* text, QMessageBox::StandardButton answer, int holdMs = 0)
{
    return {QString::fromLatin1(text), QStringLiteral("Load in progress..."), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Question, answer, holdMs};
}

inline ExpectedBox ErrorBox(const char* text, const char* caption, QMessageBox::Icon icon = QMessageBox::Critical)
{
    return {QString::fromLatin1(text), QString::fromLatin1(caption), QMessageBox::Ok, icon, QMessageBox::Ok};
}

class BoxAnswerer {
public:
    BoxAnswerer()
    {
        m_poll.setInterval(2);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { poll(); });
        m_poll.start();
    }

    void expect(ExpectedBox box) { m_expected.push_back(std::move(box)); }
    int seen() const { return m_seen; }
    bool allAnswered() const
    {
        if (!m_expected.empty())
            return false;
        for (const Open& open : m_open)
            if (!open.box.isNull() && open.box->isVisible())
                return false;
        return true;
    }
    const QStringList& problems() const { return m_problems; }

private:
    struct Open {
        QPointer<QMessageBox> box;
        ExpectedBox answer;
        QElapsedTimer since;
    };

    // Only the topmost box can be answered; one below it (a question under
    // a notice that arrived meanwhile) waits until it is on top again.
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        Open* open = nullptr;
        for (Open& o : m_open)
            if (o.box.data() == box)
                open = &o;
        if (open == nullptr) {
            m_open.push_back({box, {}, {}});
            open = &m_open.back();
            open->since.start();
            ++m_seen;
            if (m_expected.empty()) {
                m_problems << QStringLiteral("unexpected box \"%1\" (%2)").arg(box->text(), box->windowTitle());
                open->answer.answer = box->standardButton(box->buttons().value(0));
            } else {
                open->answer = std::move(m_expected.front());
                m_expected.pop_front();
                check(box, open->answer);
                if (open->answer.whileOpen)
                    open->answer.whileOpen();
            }
        }
        if (open->since.elapsed() < open->answer.holdMs)
            return;
        // whileOpen may have opened a box above this one.
        if (QApplication::activeModalWidget() != box)
            return;
        QAbstractButton* button = box->button(open->answer.answer);
        if (button == nullptr) {
            m_problems << QStringLiteral("box \"%1\" has no button to answer with").arg(box->text());
            button = box->buttons().value(0);
        }
        button->click();
    }

    void check(QMessageBox* box, const ExpectedBox& expected)
    {
        if (box->text() != expected.text)
            m_problems << QStringLiteral("text \"%1\", expected \"%2\"").arg(box->text(), expected.text);
        if (box->windowTitle() != expected.caption)
            m_problems << QStringLiteral("caption \"%1\", expected \"%2\"").arg(box->windowTitle(), expected.caption);
        if (box->standardButtons() != expected.buttons)
            m_problems << QStringLiteral("buttons of \"%1\" differ").arg(box->text());
        if (box->icon() != expected.icon)
            m_problems << QStringLiteral("icon of \"%1\" is %2, expected %3")
                              .arg(box->text())
                              .arg(int(box->icon()))
                              .arg(int(expected.icon));
    }

    QTimer m_poll;
    std::deque<ExpectedBox> m_expected;
    std::deque<Open> m_open;
    QStringList m_problems;
    int m_seen = 0;
};

// The dialog's controls, found by id.
inline QWidget* Control(CDialog& dlg, int id)
{
    CWnd* item = dlg.GetDlgItem(id);
    return item == nullptr ? nullptr : item->GetWidget();
}
inline QPushButton* Button(CDialog& dlg, int id) { return qobject_cast<QPushButton*>(Control(dlg, id)); }
inline QProgressBar* Bar(CDialog& dlg) { return qobject_cast<QProgressBar*>(Control(dlg, IDC_PROGRESS)); }
inline QComboBox* Ports(CDialog& dlg) { return qobject_cast<QComboBox*>(Control(dlg, IDC_PORT)); }
inline QTimer* PacingTimer(CDialog& dlg)
{
    return dlg.GetWidget() == nullptr ? nullptr : dlg.GetWidget()->findChild<QTimer*>(QStringLiteral("timer 0"));
}
inline bool TimerArmed(CDialog& dlg)
{
    QTimer* t = PacingTimer(dlg);
    return t != nullptr && t->isActive();
}

// Runs the dialog modally with `script` inside its loop; when the script
// returns (or fails) with the dialog still open, the dialog is ended, unless
// the script has posted a quit that ends it anyway. Fails the test, at the
// caller's line, if `boxes` saw a box it did not expect or one unlike what
// was expected. Returns DoModal's result.
inline INT_PTR RunDialog(CDialog& dlg, BoxAnswerer& boxes, const std::function<void()>& script,
                         bool endAfterScript = true, int watchdogMs = 30000,
                         std::source_location where = std::source_location::current())
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    bool fired = false;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        fired = true;
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget()); box != nullptr && box != dlg.GetWidget())
            box->done(0);
        dlg.EndDialog(IDCANCEL);
    });
    watchdog.start(watchdogMs);
    QTimer::singleShot(0, qApp, [&] {
        script();
        if (endAfterScript && dlg.GetWidget() != nullptr && dlg.GetWidget()->isVisible())
            dlg.EndDialog(IDCANCEL);
    });
    const INT_PTR result = dlg.DoModal();
    watchdog.stop();
    if (fired)
        QTest::qFail("the watchdog ended a hung dialog", where.file_name(), static_cast<int>(where.line()));
    if (!boxes.problems().isEmpty())
        QTest::qFail(qPrintable(boxes.problems().join('\n')), where.file_name(), static_cast<int>(where.line()));
    return result;
}

// Runs the window thread's events until `done` holds, without the sleeps of
// QTest::qWaitFor, which would hold up the dialog's pacing timer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// After PostQuitMessage has ended a dialog, Qt turns away every new modal
// loop until its application loop has run once.
inline void ClearPostedQuit()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QApplication::exec();
}

// The update dialog with its window open to a script; no handler is called directly.
class ObservedReflashDlg : public CReflashDlg {
public:
    QWidget* window() const { return GetWidget(); }
    QWidget* control(int id) { return Control(*this, id); }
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

    static QAbstractButton* EndingButton(const QMessageBox& box)
    {
        for (QAbstractButton* button : box.buttons()) {
            const QMessageBox::ButtonRole role = box.buttonRole(button);
            if (role == QMessageBox::YesRole || role == QMessageBox::AcceptRole)
                return button;
        }
        return box.buttons().constFirst();
    }

    // Stops with the script: a later test's dialogs are not touched.
    void CloseAllModals()
    {
        QTimer::singleShot(0, &m_timer, [this] {
            QWidget* w = QApplication::activeModalWidget();
            if (w == nullptr)
                return;
            // The next round first: closing a dialog during a transfer asks,
            // and the question's own loop runs until it is answered.
            CloseAllModals();
            // A question box can only be answered, not closed; the answer
            // that ends ("Yes, exit") is taken, or No would keep a transfer
            // and its dialog open for ever.
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box != nullptr && !box->buttons().isEmpty())
                EndingButton(*box)->click();
            else
                w->close();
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

}  // namespace dialogtest
