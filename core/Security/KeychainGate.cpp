#include "KeychainGate.h"

#include "Platform/SecretStore.h"
#include "Platform/SystemLog.h"
#include "Platform/TestHost.h"
#include "ProcessRunner.h"

#include <unistd.h>

namespace {
const QString kOperation = QStringLiteral("SecItemCopyMatching");
}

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
        return {};
    }
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("KeychainGate"),
                     kOperation + QStringLiteral(" from ") + callsite);
    QMap<QString, QString> attributes;
    for (auto it = query.begin(); it != query.end(); ++it) {
        if (it.value().canConvert<QString>())
            attributes.insert(it.key(), it.value().toString());
    }
    const SecretStore::Lookup found = SecretStore::find(attributes);
    return {found.status, found.secret};
}
