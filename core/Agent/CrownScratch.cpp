#include "CrownScratch.h"

#include "Platform/RuntimeDir.h"

#include <QFileInfo>

#include <unistd.h>

QString CrownScratch::folder()
{
    if (const auto runtime = RuntimeDir::path())
        return *runtime;
    // Named so that the path stays well-formed; `write` refuses it unless it is private.
    return QStringLiteral("/tmp/quorvane-%1").arg(::geteuid());
}

QString CrownScratch::path(const QString &kind, const QUuid &sessionID, const QString &ext)
{
    return folder() + QStringLiteral("/quorvane-") + kind + QLatin1Char('-')
           + sessionID.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + ext;
}

bool CrownScratch::write(const QByteArray &data, const QString &path, bool executable)
{
    // Another user who owns or can write the folder could swap the file after we wrote
    // it (a launcher script we are about to run, a token) however carefully it was made.
    const QString dir = QFileInfo(path).absolutePath();
    if (!RuntimeDir::isPrivateFolder(dir))
        return false;
    return RuntimeDir::createPrivateFile(path, data, executable ? 0700 : 0600, true);
}
