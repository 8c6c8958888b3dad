#include "Agent/Limits/ClaudeLimitsService.h"

#include "Agent/Limits/ClaudeCredentialsReader.h"
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeUsageCLIProbe.h"
#include "Agent/Limits/LimitsHttpSession.h"
#include "Platform/SystemLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThreadPool>

namespace {
constexpr int claudeRequestTimeoutMs = 60000;

// RFC 3339 date-times, with or without fractional seconds; a zone designator required.
std::optional<QDateTime> internetDateTime(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})$"),
        QRegularExpression::CaseInsensitiveOption);
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime when = QDateTime::fromString(text.toUpper(), Qt::ISODateWithMs);
    if (!when.isValid())
        return std::nullopt;
    return when.toUTC();
}

bool isAbsent(const QJsonValue &value) { return value.isUndefined() || value.isNull(); }

// false when the member has the wrong type: the whole answer is then undecodable.
bool decodeWindow(const QJsonObject &body, const char *key, std::optional<LimitWindow> &out)
{
    const QJsonValue value = body.value(QLatin1String(key));
    if (isAbsent(value))
        return true;
    if (!value.isObject())
        return false;
    const QJsonObject window = value.toObject();
    const QJsonValue utilization = window.value(QStringLiteral("utilization"));
    const QJsonValue resets = window.value(QStringLiteral("resets_at"));
    if ((!isAbsent(utilization) && !utilization.isDouble()) || (!isAbsent(resets) && !resets.isString()))
        return false;
    if (isAbsent(utilization))
        return true; // a reset time alone makes no window
    LimitWindow decoded{utilization.toDouble(), std::nullopt};
    if (resets.isString())
        decoded.resetsAt = internetDateTime(resets.toString());
    out = decoded;
    return true;
}
}

std::shared_ptr<ClaudeLimitsService> ClaudeLimitsService::shared()
{
    // Never released: its queue must not be torn down while the process exits.
    static const auto *service = new std::shared_ptr<ClaudeLimitsService>(create(
        std::make_shared<ClaudeCredentialsReader>(std::nullopt, ClaudeCredentialsReader::KeychainProbe(),
                                                  LimitsClock::Now(), 120, 3600),
        LimitsHttpSession::shared(), std::make_shared<ClaudeUsageCLIProbe>(300, 25),
        ClaudeStatusLineRegistry::shared()));
    return *service;
}

std::shared_ptr<ClaudeLimitsService> ClaudeLimitsService::create(
    std::shared_ptr<ClaudeCredentialsReading> credentialsReader, std::shared_ptr<LimitsHttpSession> session,
    std::shared_ptr<ClaudeUsageCLIProbe> cliProbe, std::shared_ptr<ClaudeStatusLineRegistry> statusLineRegistry,
    LimitsClock::Now now, const QUrl &origin)
{
    auto service = std::make_shared<ClaudeLimitsService>(std::move(credentialsReader), std::move(session),
                                                         std::move(cliProbe), statusLineRegistry, std::move(now),
                                                         origin);
    // The registry has one such callback: the service built last owns it.
    std::weak_ptr<ClaudeLimitsService> weak = service;
    statusLineRegistry->onLegacyFetchNeeded = [weak] {
        if (const std::shared_ptr<ClaudeLimitsService> self = weak.lock())
            self->refreshNow();
    };
    return service;
}

ClaudeLimitsService::ClaudeLimitsService(std::shared_ptr<ClaudeCredentialsReading> credentialsReader,
                                         std::shared_ptr<LimitsHttpSession> session,
                                         std::shared_ptr<ClaudeUsageCLIProbe> cliProbe,
                                         std::shared_ptr<ClaudeStatusLineRegistry> statusLineRegistry,
                                         LimitsClock::Now now, const QUrl &origin)
    : AgentLimitsService(QStringLiteral("ClaudeLimits"), QStringLiteral("com.quorvane.claude-limits"),
                         std::move(session), 10, std::move(now))
    , m_credentialsReader(std::move(credentialsReader))
    , m_cliProbe(std::move(cliProbe))
    , m_statusLineRegistry(std::move(statusLineRegistry))
    , m_usageURL(origin.resolved(QUrl(QStringLiteral("/api/oauth/usage"))))
{
}

QUrl ClaudeLimitsService::defaultOrigin()
{
    return QUrl(QStringLiteral("https://api.anthropic.com"));
}

void ClaudeLimitsService::refreshNow()
{
    // A refresh that may not fetch asks the watcher to read every status document again.
    if (!m_statusLineRegistry->legacyFetchAllowed() && m_statusLineRegistry->onRescanRequested)
        m_statusLineRegistry->onRescanRequested();
    AgentLimitsService::refreshNow();
}

LimitsFetchPlan ClaudeLimitsService::buildRequest()
{
    const ClaudeCredentialsOutcome outcome = m_credentialsReader->readCredentials();
    switch (outcome.kind) {
    case ClaudeCredentialsOutcome::Kind::credentials: {
        QNetworkRequest request(m_usageURL);
        request.setTransferTimeout(claudeRequestTimeoutMs);
        request.setRawHeader("Authorization", "Bearer " + outcome.credentials->accessToken.toUtf8());
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("anthropic-beta", "oauth-2025-04-20");
        request.setRawHeader("User-Agent", "claude-code/2.1.0");
        return LimitsFetchPlan::makeRequest(request);
    }
    case ClaudeCredentialsOutcome::Kind::keychainUnavailable:
        SystemLog::write(SystemLog::Level::Info, logLabel(),
                         QStringLiteral("credentials unreadable; falling back to the CLI"));
        startCLIFallback();
        return LimitsFetchPlan::unavailable();
    case ClaudeCredentialsOutcome::Kind::missing:
        break;
    }
    return LimitsFetchPlan::unavailable();
}

std::optional<AgentLimits> ClaudeLimitsService::decodeUsage(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    AgentLimits limits;
    if (!decodeWindow(object, "five_hour", limits.fiveHour) || !decodeWindow(object, "seven_day", limits.weekly)
        || !decodeWindow(object, "seven_day_opus", limits.weeklyOpus)
        || !decodeWindow(object, "seven_day_sonnet", limits.weeklySonnet))
        return std::nullopt;
    return limits;
}

std::optional<AgentLimits> ClaudeLimitsService::decodeLimits(const QByteArray &body)
{
    return decodeUsage(body);
}

bool ClaudeLimitsService::mayFetch()
{
    return m_statusLineRegistry->legacyFetchAllowed();
}

void ClaudeLimitsService::authorizationRejected(bool willRetry)
{
    m_credentialsReader->markRejected();
    if (!willRetry)
        startCLIFallback();
}

void ClaudeLimitsService::httpFetchFailed()
{
    startCLIFallback();
}

void ClaudeLimitsService::startCLIFallback()
{
    if (!m_cliProbe)
        return;
    {
        std::lock_guard<std::mutex> lock(m_probeLock);
        if (m_probeRunning)
            return;
        m_probeRunning = true;
    }
    std::weak_ptr<ClaudeLimitsService> weak =
        std::static_pointer_cast<ClaudeLimitsService>(shared_from_this());
    std::shared_ptr<ClaudeUsageCLIProbe> probe = m_cliProbe;
    QThreadPool::globalInstance()->start([weak, probe] {
        const std::optional<AgentLimits> limits = probe->fetch();
        const std::shared_ptr<ClaudeLimitsService> self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard<std::mutex> lock(self->m_probeLock);
            self->m_probeRunning = false;
        }
        if (!limits)
            return;
        SystemLog::write(SystemLog::Level::Info, self->logLabel(), QStringLiteral("limits recovered from the CLI"));
        self->publish(*limits);
    });
}
