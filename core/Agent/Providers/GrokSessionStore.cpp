/*
 * Names the session folder of a working directory and finds a session in it by entry name alone.
 */
#include "Agent/Providers/GrokSessionStore.h"

#include <QDir>
#include <QUrl>

QString GrokSessionStore::projectFolderName(const QString &workingDirectory)
{
    // QUrl::toPercentEncoding keeps exactly the unreserved set "A-Za-z0-9-._~".
    return QString::fromLatin1(QUrl::toPercentEncoding(workingDirectory));
}

bool GrokSessionStore::containsSession(const QString &sessionID, const QString &directory)
{
    // An empty id would otherwise match every dotfile, since the prefix would be just ".".
    if (sessionID.isEmpty())
        return false;
    const QStringList names = QDir(directory).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : names) {
        // Id "abc" matches "abc" and "abc.json", not "abcd".
        if (name == sessionID || name.startsWith(sessionID + QLatin1Char('.')))
            return true;
    }
    return false;
}
