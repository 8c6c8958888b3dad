#include "Agent/Limits/CodexCredentialsReader.h"

#include "Agent/Limits/LimitsHttpSession.h"
#include "Agent/Watchers/CodexHome.h"
#include "Platform/RegularFile.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

CodexCredentialsReader::CodexCredentialsReader(std::optional<QString> filePath)
    : m_filePath(filePath ? *filePath : CodexHome::path() + QStringLiteral("/auth.json"))
{
}

std::optional<CodexCredentials> CodexCredentialsReader::readCredentials() const
{
    // As Claude's: workers may write the agent's folder; links are the owner's.
    const std::optional<QByteArray> content = RegularFile::readSettings(m_filePath).data;
    if (!content)
        return std::nullopt;
    return parse(*content);
}

std::optional<CodexCredentials> CodexCredentialsReader::parse(const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue tokensValue = document.object().value(QStringLiteral("tokens"));
    if (!tokensValue.isObject())
        return std::nullopt;
    const QJsonObject tokens = tokensValue.toObject();
    const QJsonValue access = tokens.value(QStringLiteral("access_token"));
    // Both the token and the account id go out in headers: values that cannot stand there
    // are none the agent wrote, and sending them would let the file's writer add fields or
    // requests of its own.
    if (!access.isString() || access.toString().isEmpty() || !LimitsHttpSession::isHeaderValue(access.toString()))
        return std::nullopt;
    CodexCredentials credentials;
    credentials.accessToken = access.toString();
    if (const QJsonValue v = tokens.value(QStringLiteral("account_id")); v.isString()) {
        if (!LimitsHttpSession::isHeaderValue(v.toString()))
            return std::nullopt;
        credentials.accountId = v.toString();
    }
    if (const QJsonValue v = tokens.value(QStringLiteral("refresh_token")); v.isString())
        credentials.refreshToken = v.toString();
    return credentials;
}
