/*
 * Asks the usage endpoint for the account's rate-limit windows and sorts them into five-hour and
 * weekly limits. A request is built from credentials read at that moment; the answer's body is
 * then parsed, mapped and saved to the cache under one fetch time. A service has to be made
 * through create(), which loads the cached numbers once the object has its shared owner. The
 * reader, cache and URL stay fixed after construction.
 */
#include "Agent/Limits/CodexLimitsService.h"

#include "Agent/Limits/CodexUsageResponse.h"
#include "Agent/Limits/LimitsHttpSession.h"
#include "Platform/BuildConstants.h"

#include <QNetworkRequest>

namespace {
constexpr int codexRequestTimeoutMs = 60000;
constexpr double oneDaySeconds = 86400;

// Gives nothing for a window without a used percentage. An absolute reset time wins over a
// relative one, which is counted from `now`: 3600 seconds at 1700000000 gives 1700003600. With
// neither, the window has no reset time.
std::optional<LimitWindow> windowOf(const std::optional<CodexUsageWindow> &source, LimitsTime now)
{
    if (!source || !source->usedPercent)
        return std::nullopt;
    LimitWindow window{*source->usedPercent, std::nullopt};
    if (source->resetAt)
        window.resetsAt = LimitsClock::dateFromSeconds(*source->resetAt);
    else if (source->resetAfterSeconds)
        window.resetsAt = LimitsClock::dateFromSeconds(LimitsClock::secondsSinceEpoch(now) + *source->resetAfterSeconds);
    return window;
}
}

// The local static is initialised once even when several threads make the first call together;
// callers get copies of the same shared pointer.
std::shared_ptr<CodexLimitsService> CodexLimitsService::shared()
{
    // Never released: its queue must not be torn down while the process exits.
    static const auto *service = new std::shared_ptr<CodexLimitsService>(create(CodexCredentialsReader(), LimitsHttpSession::shared(), CodexLimitsCache::standard()));
    return *service;
}

std::shared_ptr<CodexLimitsService> CodexLimitsService::create(const CodexCredentialsReader &credentialsReader,
                                                               std::shared_ptr<LimitsHttpSession> session,
                                                               const CodexLimitsCache &cache,
                                                               LimitsClock::Now now, const QUrl &origin)
{
    auto service = std::make_shared<CodexLimitsService>(credentialsReader, std::move(session), cache,
                                                        std::move(now), origin);
    // Seeding queues an adoption that holds the service weakly, so it must follow the
    // shared owner's creation.
    service->seedFromCache();
    return service;
}

// Does not read the cache; create() does that afterwards. The usage path starts with a slash, so
// it replaces any path the origin carries.
CodexLimitsService::CodexLimitsService(const CodexCredentialsReader &credentialsReader,
                                       std::shared_ptr<LimitsHttpSession> session,
                                       const CodexLimitsCache &cache, LimitsClock::Now now,
                                       const QUrl &origin)
    : AgentLimitsService(QStringLiteral("CodexLimits"), QStringLiteral("com.quorvane.codex-limits"),
                         std::move(session), 10, std::move(now))
    , m_credentialsReader(credentialsReader)
    , m_cache(cache)
    , m_usageURL(origin.resolved(QUrl(QStringLiteral("/backend-api/wham/usage"))))
{
}

QUrl CodexLimitsService::defaultOrigin()
{
    return QUrl(QStringLiteral("https://chatgpt.com"));
}

QByteArray CodexLimitsService::userAgent()
{
    static const QByteArray agent = QByteArray("quorvane/") + BuildConstants::version;
    return agent;
}

// Passes on the stored fetch time instead of the present, so the old numbers keep their real age.
void CodexLimitsService::seedFromCache()
{
    if (const std::optional<CodexLimitsCache::Entry> entry = m_cache.load())
        adoptExternalLimits(entry->limits, entry->fetchedAt, true);
}

LimitsFetchPlan CodexLimitsService::buildRequest()
{
    // Asked again for each request, since this class keeps no token of its own between fetches.
    const std::optional<CodexCredentials> credentials = m_credentialsReader.readCredentials();
    if (!credentials)
        return LimitsFetchPlan::unavailable();
    QNetworkRequest request(m_usageURL);
    // LimitsHttpSession also reads this value back as the bound on the whole answer, so it limits
    // more than a silent connection.
    request.setTransferTimeout(codexRequestTimeoutMs);
    request.setRawHeader("Authorization", "Bearer " + credentials->accessToken.toUtf8());
    request.setRawHeader("Accept", "application/json");
    if (credentials->accountId && !credentials->accountId->isEmpty())
        request.setRawHeader("ChatGPT-Account-Id", credentials->accountId->toUtf8());
    request.setRawHeader("User-Agent", userAgent());
    return LimitsFetchPlan::makeRequest(request);
}

std::optional<AgentLimits> CodexLimitsService::decodeLimits(const QByteArray &body)
{
    // An undecodable body returns before the save, so the cache file keeps its last good numbers.
    const std::optional<CodexUsageResponse> response = CodexUsageResponse::decode(body);
    if (!response)
        return std::nullopt;
    // One clock reading serves both the relative reset times and the saved fetch time, so the two
    // agree.
    const LimitsTime fetchedAt = now();
    const AgentLimits limits = mapToAgentLimits(*response, fetchedAt);
    m_cache.save(limits, fetchedAt);
    return limits;
}

AgentLimits CodexLimitsService::mapToAgentLimits(const CodexUsageResponse &response, LimitsTime now)
{
    AgentLimits limits;
    if (!response.rateLimit)
        return limits;
    // The flag is the slot to use when a window does not state its length: five-hour for the
    // primary, weekly for the secondary.
    const std::pair<const std::optional<CodexUsageWindow> *, bool> visits[] = {
        {&response.rateLimit->primaryWindow, false},
        {&response.rateLimit->secondaryWindow, true},
    };
    for (const auto &[source, fallbackWeekly] : visits) {
        const std::optional<LimitWindow> window = windowOf(*source, now);
        if (!window)
            continue;
        // windowOf() returned a window, so *source is known to hold a value here.
        const std::optional<double> length = (*source)->limitWindowSeconds;
        // A stated length decides over the position: a primary window of 604800 seconds goes to
        // weekly, one of 18000 to five-hour. Exactly one day counts as weekly.
        const bool weekly = length ? *length >= oneDaySeconds : fallbackWeekly;
        std::optional<LimitWindow> &slot = weekly ? limits.weekly : limits.fiveHour;
        // The first window to reach a slot keeps it. If both last 604800 seconds, the primary
        // fills weekly, the secondary is dropped and five-hour stays empty.
        if (!slot)
            slot = window;
    }
    return limits;
}
