#include "Agent/Limits/ClaudeCredentialsReader.h"

#include "Agent/Limits/LimitsHttpSession.h"
#include "Platform/RegularFile.h"
#include "Platform/SecretStore.h"
#include "Platform/SystemLog.h"
#include "Platform/UserHome.h"
#include "Security/KeychainGate.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

ClaudeCredentialsReader::ClaudeCredentialsReader(std::optional<QString> filePath, KeychainProbe keychainProbe,
                                                 LimitsClock::Now now, double successCooldown,
                                                 double deniedCooldown)
    : m_filePath(filePath ? *filePath : UserHome::path() + QStringLiteral("/.claude/.credentials.json"))
    , m_keychainProbe(keychainProbe ? std::move(keychainProbe) : KeychainProbe(&ClaudeCredentialsReader::probeKeychain))
    , m_now(now ? std::move(now) : LimitsClock::Now(&LimitsClock::systemNow))
    , m_successCooldown(successCooldown)
    , m_deniedCooldown(deniedCooldown)
{
}

ClaudeCredentialsOutcome ClaudeCredentialsReader::readCredentials()
{
    std::lock_guard<std::mutex> lock(m_lock);
    using Kind = ClaudeCredentialsOutcome::Kind;
    if (m_cached && !m_cachedRejected)
        return {Kind::credentials, m_cached};

    if (mayReadKeychainLocked()) {
        // Stamped before the read: one that hangs or fails still starts the cooldown.
        m_lastKeychainReadAt = m_now();
        m_lastKeychainProbe = m_keychainProbe();
        if (m_lastKeychainProbe->kind == ClaudeKeychainProbe::Kind::blob) {
            if (const std::optional<ClaudeCredentials> found = parse(m_lastKeychainProbe->data)) {
                m_cached = found;
                m_cachedRejected = false;
                return {Kind::credentials, m_cached};
            }
        }
    }

    // The file is in the agent's own folder, which its sandboxed workers may write: a FIFO
    // there would hold this read for good, a sparse file its memory. Links are the owner's.
    if (const std::optional<QByteArray> content = RegularFile::readSettings(m_filePath).data) {
        const std::optional<ClaudeCredentials> found = parse(*content);
        if (found && found != m_cached) {
            m_cached = found;
            m_cachedRejected = false;
            return {Kind::credentials, m_cached};
        }
    }
    if (m_cached)
        return {Kind::credentials, m_cached};
    if (m_lastKeychainProbe && m_lastKeychainProbe->kind == ClaudeKeychainProbe::Kind::denied)
        return {Kind::keychainUnavailable, std::nullopt};
    return {Kind::missing, std::nullopt};
}

void ClaudeCredentialsReader::markRejected()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cachedRejected = true;
}

bool ClaudeCredentialsReader::mayReadKeychainLocked() const
{
    if (!m_lastKeychainReadAt)
        return true;
    const bool denied = m_lastKeychainProbe && m_lastKeychainProbe->kind == ClaudeKeychainProbe::Kind::denied;
    const double elapsed = LimitsClock::secondsBetween(*m_lastKeychainReadAt, m_now());
    // A read stamped in the future means the clock went back: due.
    return elapsed < 0 || elapsed >= (denied ? m_deniedCooldown : m_successCooldown);
}

std::optional<ClaudeCredentials> ClaudeCredentialsReader::parse(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue oauthValue = document.object().value(QStringLiteral("claudeAiOauth"));
    if (!oauthValue.isObject())
        return std::nullopt;
    const QJsonObject oauth = oauthValue.toObject();
    const QJsonValue access = oauth.value(QStringLiteral("accessToken"));
    // The token goes out in a header: one that cannot stand there is no token the agent
    // wrote, and sending it would let the file's writer add fields or requests of its own.
    if (!access.isString() || access.toString().isEmpty() || !LimitsHttpSession::isHeaderValue(access.toString()))
        return std::nullopt;
    ClaudeCredentials credentials{access.toString(), std::nullopt, std::nullopt};
    const QJsonValue refresh = oauth.value(QStringLiteral("refreshToken"));
    if (refresh.isString())
        credentials.refreshToken = refresh.toString();
    const QJsonValue expires = oauth.value(QStringLiteral("expiresAt"));
    if (expires.isDouble())
        credentials.expiresAt = LimitsClock::fromSecondsSinceEpoch(expires.toDouble() / 1000.0);
    return credentials;
}

ClaudeKeychainProbe ClaudeCredentialsReader::probeKeychain()
{
    const KeychainGate::Outcome outcome =
        KeychainGate::copyMatching({{QStringLiteral("service"), QStringLiteral("Claude Code-credentials")},
                                    {KeychainGate::Query::itemClass, QStringLiteral("genp")},
                                    {KeychainGate::Query::returnData, true},
                                    {KeychainGate::Query::matchLimit, QStringLiteral("one")}},
                                   QStringLiteral("ClaudeCredentialsReader.probeKeychain"));
    if (outcome.status == SecretStore::itemNotFound)
        return {ClaudeKeychainProbe::Kind::notFound, {}};
    if (outcome.status == SecretStore::success && outcome.result)
        return {ClaudeKeychainProbe::Kind::blob, *outcome.result};
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("ClaudeLimits"),
                     QStringLiteral("Keychain read failed with OSStatus %1").arg(outcome.status));
    return {ClaudeKeychainProbe::Kind::denied, {}};
}
