#include "Agent/Limits/ClaudeStatusLine.h"

#include "ProductIdentity.h"

#include <QFile>

namespace {
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
}

QString ClaudeStatusLine::statusDirectory()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/status");
}

QString ClaudeStatusLine::statusFilePath(const QUuid &sessionID)
{
    return statusDirectory() + QLatin1Char('/') + uuidText(sessionID) + QStringLiteral(".json");
}

QString ClaudeStatusLine::relayPath()
{
    return ProductIdentity::current().configDirPath()
           + QStringLiteral("/quorvane-statusline-relay.sh");
}

QMap<QString, QString> ClaudeStatusLine::launchEnvironment(const QUuid &sessionID)
{
    return {{QStringLiteral("QRVN_SESSION_ID"), uuidText(sessionID)},
            {QStringLiteral("QRVN_STATUS_DIR"), statusDirectory()}};
}

void ClaudeStatusLine::discard(const QUuid &sessionID)
{
    QFile::remove(statusFilePath(sessionID));
}
