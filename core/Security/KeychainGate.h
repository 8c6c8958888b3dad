#pragma once
// The one door to other programs' stored secrets (an agent's login item). It refuses
// inside a test process or when QRVN_NO_KEYCHAIN=1, and otherwise logs which code asked.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace KeychainGate {
// Returned for a refused read; any status but success means "no secret".
constexpr qint32 blockedStatus = -25293;

// The keys of a query that say what to return and how many; every other key is an
// attribute the item must have ("service", "account", ...), its value a string.
namespace Query {
inline const QString itemClass = QStringLiteral("class");        // "genp": generic password
inline const QString returnData = QStringLiteral("returnData");  // bool: the secret
inline const QString returnAttributes = QStringLiteral("returnAttributes"); // bool
inline const QString matchLimit = QStringLiteral("matchLimit");  // "one" (only one is returned)
}

struct Outcome
{
    qint32 status = blockedStatus;
    std::optional<QByteArray> result;          // the secret, when returnData was true
    std::optional<QVariantMap> attributes;     // when returnAttributes was true
};

// `callsite` names the caller as "Type.function".
Outcome copyMatching(const QVariantMap &query, const QString &callsite);
bool isBlocked(const QMap<QString, QString> &env, bool testFrameworkLoaded);
}
