// A dialog's timers: one Qt timer per id, firing OnTimer.
#include <algorithm>

#include <QTimer>

#include "platform/ui/dialog.h"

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
