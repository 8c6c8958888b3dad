/*
 * Gives the fetching hooks of AgentLimitsService empty answers and turns a refresh into a queued
 * call of onRefresh on the application object's thread.
 */
#include "Remote/HostLimitsService.h"

#include <QCoreApplication>
#include <QMetaObject>

HostLimitsService::HostLimitsService(const QString &label)
    : AgentLimitsService(QStringLiteral("HostLimits ") + label, QStringLiteral("quorvane.host-limits"), nullptr, 10)
{
}

void HostLimitsService::refreshNow()
{
    // Held weakly so that a queued refresh does not prolong the service's life; the lock keeps it
    // alive while onRefresh runs.
    std::weak_ptr<AgentLimitsService> weak = weak_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
            const std::shared_ptr<AgentLimitsService> self = weak.lock();
            auto *mirror = static_cast<HostLimitsService *>(self.get());
            if (mirror && mirror->onRefresh)
                mirror->onRefresh();
        },
        Qt::QueuedConnection);
}

LimitsFetchPlan HostLimitsService::buildRequest()
{
    return LimitsFetchPlan::unavailable();
}

std::optional<AgentLimits> HostLimitsService::decodeLimits(const QByteArray &)
{
    return std::nullopt;
}
