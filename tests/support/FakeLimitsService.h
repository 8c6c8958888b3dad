#pragma once
// A limits service that a test drives: it broadcasts what the test gives it to its
// subscribers on the main thread, and records the adopted limits and the unsubscribed
// tokens. Main thread only, except adoptExternalLimits.

#include "Agent/Limits/AgentLimitsService.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QMutex>

class FakeLimitsService final : public AgentLimitsService
{
public:
    using LimitsHandler = Observer;

    FakeLimitsService()
        : AgentLimitsService(QStringLiteral("FakeLimits"), QStringLiteral("quorvane.test-fake-limits"), nullptr, 60)
    {
    }

    struct Adopted
    {
        AgentLimits limits;
        std::optional<QDateTime> observedAt;
        bool stale = false;
    };

    std::optional<AgentLimits> currentLimits() const override { return m_held; }
    void refreshNow() override {}

    QUuid subscribe(LimitsHandler handler) override
    {
        const QUuid token = QUuid::createUuid();
        m_handlers.insert(token, handler);
        if (m_held)
            deliver(handler, *m_held);
        return token;
    }
    void unsubscribe(const QUuid &token) override
    {
        m_handlers.remove(token);
        m_unsubscribed << token;
    }
    // Callable from any thread, as the watchers call it from their queues.
    void adoptExternalLimits(const AgentLimits &limits, std::optional<LimitsTime> observedAt, bool stale) override
    {
        QMutexLocker lock(&m_adoptedLock);
        m_adopted << Adopted{limits, observedAt ? std::optional<QDateTime>(LimitsClock::toDateTime(*observedAt)) : std::nullopt,
                             stale};
    }

    void broadcast(const AgentLimits &limits)
    {
        m_held = limits;
        for (const LimitsHandler &handler : std::as_const(m_handlers))
            deliver(handler, limits);
    }

    qsizetype subscriberCount() const { return m_handlers.size(); }
    const QList<QUuid> &unsubscribed() const { return m_unsubscribed; }
    QList<Adopted> adopted() const
    {
        QMutexLocker lock(&m_adoptedLock);
        return m_adopted;
    }

protected:
    // Never fetches: the test is the only source.
    LimitsFetchPlan buildRequest() override { return LimitsFetchPlan::unavailable(); }
    std::optional<AgentLimits> decodeLimits(const QByteArray &) override { return std::nullopt; }
    bool mayFetch() override { return false; }

private:
    static void deliver(const LimitsHandler &handler, const AgentLimits &limits)
    {
        QMetaObject::invokeMethod(qApp, [handler, limits] { handler(limits); }, Qt::QueuedConnection);
    }

    QHash<QUuid, LimitsHandler> m_handlers;
    std::optional<AgentLimits> m_held;
    QList<QUuid> m_unsubscribed;
    mutable QMutex m_adoptedLock;
    QList<Adopted> m_adopted;
};
