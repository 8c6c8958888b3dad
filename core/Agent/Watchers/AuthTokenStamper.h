#pragma once
// Credential stamps: the dates of an agent's login file, never its contents. A file
// rewritten after a stall is how a new login shows.

#include <QDateTime>
#include <QString>

#include <optional>

struct AuthTokenStamp
{
    QDateTime modified;
    QDateTime created; // the modification date where the file system keeps no creation date

    bool operator==(const AuthTokenStamp &other) const = default;
};

class AuthTokenStamping
{
public:
    virtual ~AuthTokenStamping() = default;
    // Nothing when the credential is missing or its dates cannot be read.
    virtual std::optional<AuthTokenStamp> stamp() const = 0;
};

class AuthFileStamper : public AuthTokenStamping
{
public:
    explicit AuthFileStamper(QString path) : m_path(std::move(path)) {}
    std::optional<AuthTokenStamp> stamp() const override;
    QString path() const { return m_path; }

private:
    QString m_path;
};

class CodexAuthFileStamper final : public AuthFileStamper
{
public:
    using AuthFileStamper::AuthFileStamper;
    // CODEX_HOME when set (unchanged), else ~/.codex; then "auth.json".
    static QString defaultPath();
};

class GrokAuthFileStamper final : public AuthFileStamper
{
public:
    using AuthFileStamper::AuthFileStamper;
    // "auth.json" in the owner's Grok home.
    static QString defaultPath();
};

// Claude Code keeps its login in a file on this platform; no keychain is asked.
class ClaudeCredentialsFileStamper final : public AuthFileStamper
{
public:
    using AuthFileStamper::AuthFileStamper;
    static QString defaultPath();
};
