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

struct Outcome
{
    qint32 status = blockedStatus;
    std::optional<QByteArray> result;
};

// `query` names the item: its string values ("service", "account", ...) must all match
// the item's attributes. `callsite` names the caller as "Type.function".
Outcome copyMatching(const QVariantMap &query, const QString &callsite);
bool isBlocked(const QMap<QString, QString> &env, bool testFrameworkLoaded);
}
