#pragma once
// Runs the real update dialog modally in a test: a script runs inside the
// dialog's modal loop, modal boxes are answered from a timer that checks
// each one against what the test expects, and a watchdog ends a run that a
// stray box or a lost notification would otherwise hang.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>

#include "app/reflash_dlg.h"

namespace apptest {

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
// the script has posted a quit that ends it anyway. Returns DoModal's result.
inline INT_PTR RunDialog(CDialog& dlg, BoxAnswerer&, const std::function<void()>& script, bool endAfterScript = true,
                         int watchdogMs = 30000)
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
        QTest::qFail("the watchdog ended a hung dialog", __FILE__, __LINE__);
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

}  // namespace apptest
