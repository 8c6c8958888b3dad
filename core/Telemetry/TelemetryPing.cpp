#include "Telemetry/TelemetryPing.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

TelemetryPing::~TelemetryPing() = default;

void TelemetryPing::start()
{
    NotInThisBuild::logOnce(QStringLiteral("TelemetryPing"));
}

void TelemetryPing::stop() {}

TelemetryPing &TelemetryPing::shared()
{
    return ReplaceableShared<TelemetryPing>::get();
}

void TelemetryPing::setShared(TelemetryPing *replacement)
{
    ReplaceableShared<TelemetryPing>::set(replacement);
}

void TelemetryPing::recordMerge()
{
    std::lock_guard lock(m_lock);
    ++m_merges;
}

qint64 TelemetryPing::mergeCount() const
{
    std::lock_guard lock(m_lock);
    return m_merges;
}
