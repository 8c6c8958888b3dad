#include "SlicedWork.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

// Long enough to amortise a repaint between turns, short enough not to be felt.
constexpr qint64 kTurnMilliseconds = 10;

} // namespace

SlicedWork::SlicedWork(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &SlicedWork::turn);
}

void SlicedWork::start(Step step)
{
    stop();
    m_step = std::move(step);
    turn();
}

void SlicedWork::stop()
{
    ++m_generation;
    m_step = nullptr;
    m_timer->stop();
}

void SlicedWork::turn()
{
    const quint64 generation = m_generation;
    QElapsedTimer spent;
    spent.start();
    while (m_step) {
        // A copy: the step may stop or replace the work it belongs to.
        const Step step = m_step;
        const bool done = step();
        if (m_generation != generation)
            return;
        if (done) {
            m_step = nullptr;
            return;
        }
        if (spent.elapsed() >= kTurnMilliseconds) {
            m_timer->start();
            return;
        }
    }
}
