#include "Host/HostPaths.h"

#include <QFile>
#include <QStringList>

#include <climits>
#include <cstdlib>

std::variant<HostPaths::Confined, HostPaths::Escape> HostPaths::confine(const std::optional<QString> &path,
                                                                        const QString &root)
{
    const QString given = path.value_or(QString());
    if (given.startsWith(QLatin1Char('~')))
        return Escape{given};
    QString candidate = given;
    if (given.startsWith(QLatin1Char('/'))) {
        const QString prefix = root == QLatin1String("/") ? root : QString(root + QLatin1Char('/'));
        if (given == root)
            candidate.clear();
        else if (given.startsWith(prefix))
            candidate = given.mid(prefix.size());
        else
            return Escape{given};
    }
    QStringList pieces;
    for (const QString &piece : candidate.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".."))
            return Escape{given};
        if (piece != QLatin1String("."))
            pieces << piece;
    }
    const QString rel = pieces.join(QLatin1Char('/'));
    if (rel.isEmpty())
        return Confined{root, rel};
    return Confined{root == QLatin1String("/") ? QString(root + rel) : QString(root + QLatin1Char('/') + rel), rel};
}

std::optional<QString> HostPaths::realPath(const QString &path)
{
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return std::nullopt;
    return QFile::decodeName(resolved);
}

std::optional<HostError> HostPaths::checkResolved(const QString &abs, const QString &project)
{
    const std::optional<QString> resolved = realPath(abs);
    if (!resolved)
        return HostError::failed(QStringLiteral("no such file or directory: ") + abs);
    const QString root = realPath(project).value_or(project);
    const QString prefix = root == QLatin1String("/") ? root : QString(root + QLatin1Char('/'));
    if (*resolved == root || resolved->startsWith(prefix))
        return std::nullopt;
    return Escape{abs}.error();
}
