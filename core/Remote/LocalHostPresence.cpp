#include "Remote/LocalHostPresence.h"

#include "Platform/RegularFile.h"
#include "Remote/RemoteHost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QList<RemoteProject> LocalHostPresence::projects(const QString &configDir)
{
    const RegularFile::Read read = RegularFile::readAll(configDir + QStringLiteral("/host_projects.json"));
    if (!read.data)
        return {};
    const QJsonValue list = QJsonDocument::fromJson(*read.data).object().value(QStringLiteral("projects"));
    QList<RemoteProject> projects;
    for (const QJsonValue &entry : list.toArray()) {
        if (!entry.isString())
            continue;
        const QString path = entry.toString().trimmed();
        projects << RemoteProject{RemoteHost::localHostID(), path.isEmpty() ? QStringLiteral("~") : path};
    }
    return projects;
}
