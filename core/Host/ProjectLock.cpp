#include "ProjectLock.h"

#include <QCryptographicHash>
#include <QTextBoundaryFinder>

namespace {
// The last path component as the platform's path functions give it: trailing slashes
// do not count, and a path of only slashes is "/".
QString lastPathComponent(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/"))
        return p;
    return p.section(QLatin1Char('/'), -1);
}

bool isAllowed(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
           || u == '_' || u == '.';
}

// Counted in user-perceived characters: one accented letter, however it is composed,
// becomes one "_".
QString sanitisedName(const QString &component)
{
    QString out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, component);
    qsizetype start = 0;
    int count = 0;
    while (count < 40) {
        const qsizetype end = finder.toNextBoundary();
        if (end < 0 || end <= start)
            break;
        const QStringView cluster = QStringView(component).mid(start, end - start);
        out += (cluster.size() == 1 && isAllowed(cluster.at(0))) ? cluster.at(0) : QChar(u'_');
        ++count;
        start = end;
    }
    return out;
}
}

QString ProjectLock::fileName(const QString &projectKey)
{
    const QByteArray digest = QCryptographicHash::hash(projectKey.toUtf8(), QCryptographicHash::Sha256);
    return sanitisedName(lastPathComponent(projectKey)) + QLatin1Char('-')
           + QString::fromLatin1(digest.left(8).toHex()) + QStringLiteral(".lock");
}

QString ProjectLock::path(const QString &projectKey, const QString &configDir)
{
    QString dir = configDir;
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir + QStringLiteral("locks/") + fileName(projectKey);
}
