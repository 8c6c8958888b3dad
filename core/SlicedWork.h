#pragma once
// Long main-thread work cut into short steps that run from zero-timers, so that the window
// keeps painting and taking input in between. Each turn runs steps for a few milliseconds
// at most; the first turn runs at once, so small work is done before start() returns.
// Main thread only.

#include <QObject>

#include <functional>

class QTimer;

class SlicedWork : public QObject
{
public:
    // Does one bounded piece of the work; returns true once nothing is left.
    using Step = std::function<bool()>;

    explicit SlicedWork(QObject *parent = nullptr);

    // Drops any work under way and starts this one.
    void start(Step step);
    // Drops the work under way: none of its steps runs any more.
    void stop();
    bool isRunning() const { return bool(m_step); }

private:
    void turn();

    QTimer *m_timer = nullptr;
    Step m_step;
    // Counts starts and stops, so that a step that stops or replaces its own work ends the turn.
    quint64 m_generation = 0;
};
