#include "Agent/Providers/CrownScratch.h"

#include "Platform/RuntimeDir.h"
#include "Platform/Sandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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

namespace {
void removeEntry(const QString &path)
{
    // A private-home folder is emptied without following its links to the owner's files;
    // anything else (file, link, a folder that is not ours) is only unlinked. The session
    // may still be running and may write there: a walk by path could find a folder, then
    // descend into the link swapped in for it, so the walk goes by handles.
    if (RuntimeDir::isPrivateFolder(path))
        Sandbox::removeTree(path);
    else
        ::unlink(QFile::encodeName(path).constData());
}
}

void CrownScratch::remove(const QString &kind, const QUuid &sessionID, const QString &ext)
{
    removeEntry(path(kind, sessionID, ext));
}

int CrownScratch::discardStale(const QSet<QUuid> &liveSessionIDs)
{
    const QString dir = folder();
    if (!RuntimeDir::isPrivateFolder(dir))
        return 0;
    // quorvane-<kind>-<UUID>.<ext> for the kinds the providers write.
    static const QRegularExpression pattern(QStringLiteral(
        "^quorvane-(mcp|codex-bridge|grok-home|grok-state)-"
        "([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\\.(json|sh|d|log)$"));
    int removed = 0;
    const QStringList names = QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QUuid id = QUuid::fromString(match.captured(2));
        if (id.isNull() || liveSessionIDs.contains(id))
            continue;
        removeEntry(dir + QLatin1Char('/') + name);
        ++removed;
    }
    return removed;
}
