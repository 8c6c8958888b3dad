#pragma once
// Reads Codex's sign-in file ("auth.json" in $CODEX_HOME, else in ~/.codex) into the
// tokens the Codex account service needs. Holds no state; the tokens are never logged or
// kept here.

#include <QByteArray>
#include <QString>

#include <optional>

struct CodexCredentials
{
    QString accessToken; // never empty
    std::optional<QString> accountId;
    std::optional<QString> refreshToken;
};

class CodexCredentialsReader
{
public:
    // With no path: the home folder joined with ".codex/auth.json".
    explicit CodexCredentialsReader(std::optional<QString> filePath = std::nullopt);

    QString filePath() const { return m_filePath; }
    // The whole file through parse(); absent when it cannot be read.
    std::optional<CodexCredentials> readCredentials() const;
    // Credentials when "tokens"."access_token" is a non-empty string; absent otherwise.
    static std::optional<CodexCredentials> parse(const QByteArray &data);

private:
    QString m_filePath;
};
