#pragma once
// Finds the OAuth access token Claude Code itself is signed in with: its secret-store item
// "Claude Code-credentials" (asked at most once per cooldown) or its credentials file.
// Reads are cached; credentials the endpoint rejected are offered again only while no
// source holds different ones. Tokens stay in memory and are never logged.

#include "Agent/Limits/LimitsClock.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

struct ClaudeCredentials
{
    QString accessToken; // never empty
    std::optional<QString> refreshToken;
    std::optional<LimitsTime> expiresAt; // read and compared, never used to decide

    bool operator==(const ClaudeCredentials &other) const = default;
};

// One read of the secret store: its data, no such item, or any other failure.
struct ClaudeKeychainProbe
{
    enum class Kind { blob, notFound, denied };
    Kind kind = Kind::notFound;
    QByteArray data; // for blob

    bool operator==(const ClaudeKeychainProbe &other) const = default;
};

struct ClaudeCredentialsOutcome
{
    enum class Kind { credentials, keychainUnavailable, missing };
    Kind kind = Kind::missing;
    std::optional<ClaudeCredentials> credentials; // for Kind::credentials

    bool operator==(const ClaudeCredentialsOutcome &other) const = default;
};

class ClaudeCredentialsReading
{
public:
    virtual ~ClaudeCredentialsReading() = default;
    virtual ClaudeCredentialsOutcome readCredentials() = 0;
    // The endpoint refused the credentials last given.
    virtual void markRejected() = 0;
};

class ClaudeCredentialsReader : public ClaudeCredentialsReading
{
public:
    using KeychainProbe = std::function<ClaudeKeychainProbe()>;

    // filePath absent: ~/.claude/.credentials.json; probe absent: the secret store.
    ClaudeCredentialsReader(std::optional<QString> filePath = std::nullopt, KeychainProbe keychainProbe = {},
                            LimitsClock::Now now = {}, double successCooldown = 120,
                            double deniedCooldown = 3600);

    ClaudeCredentialsOutcome readCredentials() override;
    void markRejected() override;

    static std::optional<ClaudeCredentials> parse(const QByteArray &data);
    static ClaudeKeychainProbe probeKeychain();

private:
    bool mayReadKeychainLocked() const;

    const QString m_filePath;
    const KeychainProbe m_keychainProbe;
    const LimitsClock::Now m_now;
    const double m_successCooldown;
    const double m_deniedCooldown;

    std::mutex m_lock;
    std::optional<ClaudeCredentials> m_cached;
    bool m_cachedRejected = false;
    std::optional<LimitsTime> m_lastKeychainReadAt;
    std::optional<ClaudeKeychainProbe> m_lastKeychainProbe;
};
