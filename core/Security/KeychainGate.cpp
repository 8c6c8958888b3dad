/*
 * Looks up a stored secret, unless the process is under test or has such lookups switched off.
 * copyMatching asks isBlocked first, then splits the query into attributes the item must match and
 * flags for what to return, and passes both to SecretStore::find, whose answer it hands back as an
 * Outcome.
 */
#include "KeychainGate.h"

#include "Platform/SecretStore.h"
#include "Platform/SystemLog.h"
#include "Platform/TestHost.h"
#include "ProcessRunner.h"

#include <QSet>

#include <unistd.h>

namespace {
const QString kOperation = QStringLiteral("SecItemCopyMatching");
}

// The XCTest variable blocks by being present, even when empty; QRVN_NO_KEYCHAIN blocks only when
// it is exactly "1", so "true" does not.
bool KeychainGate::isBlocked(const QMap<QString, QString> &env, bool testFrameworkLoaded)
{
    if (testFrameworkLoaded)
        return true;
    if (env.contains(QStringLiteral("XCTestConfigurationFilePath")))
        return true;
    return env.value(QStringLiteral("QRVN_NO_KEYCHAIN")) == QLatin1String("1");
}

KeychainGate::Outcome KeychainGate::copyMatching(const QVariantMap &query, const QString &callsite)
{
    // Read on every call: a harness that turns test mode on later is still caught.
    if (isBlocked(ProcessRunner::currentEnvironment(), TestHost::isActive())) {
        const QByteArray line = (QStringLiteral("🔒 [KeychainGate] blocked ") + kOperation
                                 + QStringLiteral(" from ") + callsite
                                 + QStringLiteral(" — tests must never reach the real Keychain\n"))
                                    .toUtf8();
        (void)::write(STDERR_FILENO, line.constData(), size_t(line.size()));
        // A default Outcome carries blockedStatus and neither secret nor attributes, so callers
        // treat a refusal like any other failed read.
        return {};
    }
    // Logged ahead of the lookup, so a request that finds nothing leaves a line too.
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("KeychainGate"),
                     kOperation + QStringLiteral(" from ") + callsite);
    // The control keys are not attributes of the item: searching for "returnAttributes"
    // = "true" among its attributes would never find it.
    static const QSet<QString> controlKeys{Query::itemClass, Query::returnData, Query::returnAttributes,
                                           Query::matchLimit};
    QMap<QString, QString> attributes;
    for (auto it = query.begin(); it != query.end(); ++it) {
        // Only string values become search attributes; a value of another type is left out of the
        // search.
        if (!controlKeys.contains(it.key()) && it.value().typeId() == QMetaType::QString)
            attributes.insert(it.key(), it.value().toString());
    }
    SecretStore::Wanted wanted;
    // A key absent from the query reads as false, so the secret is requested only when the caller
    // asked for it.
    wanted.secret = query.value(Query::returnData).toBool();
    wanted.attributes = query.value(Query::returnAttributes).toBool();
    const SecretStore::Lookup found = SecretStore::find(attributes, wanted);
    return {found.status, found.secret, found.itemAttributes};
}
