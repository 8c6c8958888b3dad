#pragma once
// Helpers for tests of the limits services: a settable clock, a service on the base
// class whose endpoint is a loopback server (tokens handed out in order, bodies "12",
// "empty" or anything undecodable), and a recorder of broadcasts.

#include "Agent/Limits/AgentLimitsService.h"
#include "Platform/MainQueue.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QStringList>
#include <QtTest>

#include <mutex>

class ManualLimitsClock
{
public:
    explicit ManualLimitsClock(double start = 1.7e9) : m_now(LimitsClock::fromSecondsSinceEpoch(start)) {}
    LimitsTime now() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void advance(double seconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_now += std::chrono::duration_cast<LimitsTime::duration>(std::chrono::duration<double>(seconds));
    }
    LimitsClock::Now function()
    {
        return [this] { return now(); };
    }

private:
    mutable std::mutex m_mutex;
    LimitsTime m_now;
};

// "none" for absent limits, "empty" for limits without windows, else "5h=12" and so on.
inline QString describeLimits(const std::optional<AgentLimits> &limits)
{
    if (!limits)
        return QStringLiteral("none");
    QStringList parts;
    const std::pair<const char *, const std::optional<LimitWindow> *> windows[] = {
        {"5h", &limits->fiveHour}, {"week", &limits->weekly},
        {"opus", &limits->weeklyOpus}, {"sonnet", &limits->weeklySonnet}};
    for (const auto &[name, window] : windows) {
        if (*window)
            parts << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg((*window)->usedPercent);
    }
    if (parts.isEmpty())
        parts << QStringLiteral("empty");
    if (limits->stale)
        parts << QStringLiteral("stale");
    return parts.join(QLatin1Char(' '));
}

inline AgentLimits fiveHourLimits(double percent)
{
    AgentLimits limits;
    limits.fiveHour = LimitWindow{percent, std::nullopt};
    return limits;
}

// Lets everything queued on the main thread so far run, so the broadcasts queued before
// it have been delivered.
inline void drainMainQueue()
{
    bool reached = false;
    MainQueue::async([&reached] { reached = true; });
    QTRY_VERIFY_WITH_TIMEOUT(reached, 30000);
}

class ScriptedLimitsService : public AgentLimitsService
{
public:
    ScriptedLimitsService(const QString &label, const QUrl &url, LimitsClock::Now now)
        : AgentLimitsService(label, QStringLiteral("quorvane.test-limits"), nullptr, 10, std::move(now))
        , m_url(url)
    {
    }

    // Each request takes the next token; the last one repeats. No tokens: unavailable.
    void setTokens(const QStringList &tokens)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tokens = tokens;
        m_stalePlan = false;
    }
    void setStalePlan()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stalePlan = true;
    }
    void setTransferTimeout(int milliseconds) { m_timeoutMs = milliseconds; }
    // What the subclass was told, in order: "decode", "rejected(1)", "rejected(0)", "failed".
    QStringList events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

protected:
    LimitsFetchPlan buildRequest() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stalePlan)
            return LimitsFetchPlan::staleCredentials();
        if (m_tokens.isEmpty())
            return LimitsFetchPlan::unavailable();
        const QString token = m_tokens.size() > 1 ? m_tokens.takeFirst() : m_tokens.first();
        QNetworkRequest request(m_url);
        request.setTransferTimeout(m_timeoutMs);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        return LimitsFetchPlan::makeRequest(request);
    }
    std::optional<AgentLimits> decodeLimits(const QByteArray &body) override
    {
        note(QStringLiteral("decode"));
        if (body == "empty")
            return AgentLimits{};
        bool ok = false;
        const double percent = body.toDouble(&ok);
        return ok ? std::optional<AgentLimits>(fiveHourLimits(percent)) : std::nullopt;
    }
    void authorizationRejected(bool willRetry) override
    {
        note(QStringLiteral("rejected(%1)").arg(willRetry ? 1 : 0));
    }
    void httpFetchFailed() override { note(QStringLiteral("failed")); }

private:
    void note(const QString &event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events << event;
    }

    const QUrl m_url;
    int m_timeoutMs = 60000;
    mutable std::mutex m_mutex;
    QStringList m_tokens;
    bool m_stalePlan = false;
    QStringList m_events;
};

// Records what one subscription receives, on the main thread.
struct BroadcastRecorder
{
    QStringList received;
    AgentLimitsService::Observer observer()
    {
        return [this](const AgentLimits &limits) { received << describeLimits(limits); };
    }
};
