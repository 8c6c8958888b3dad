#include "Platform/InstallLayout.h"

#include "Platform/UserHome.h"
#include "ProductIdentity.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <stdio.h>
#include <unistd.h>

InstallLayout::InstallLayout(const QString &dataDir, const QString &runningExecutable)
    : m_dataDir(QDir::cleanPath(dataDir))
    , m_runningExecutable(runningExecutable.isEmpty() ? QStringLiteral("/proc/self/exe") : runningExecutable)
{
}

InstallLayout InstallLayout::current()
{
    return InstallLayout(ProductIdentity::current().appSupportDirPath());
}

QString InstallLayout::versionsDir() const
{
    return m_dataDir + QStringLiteral("/versions");
}

QString InstallLayout::versionDir(const QString &version) const
{
    return versionsDir() + QLatin1Char('/') + version;
}

QString InstallLayout::currentLink() const
{
    return m_dataDir + QStringLiteral("/current");
}

QString InstallLayout::rollbackDir() const
{
    return m_dataDir + QStringLiteral("/Rollback");
}

QString InstallLayout::userCommandPath()
{
    return UserHome::path() + QStringLiteral("/.local/bin/") + QLatin1String(executableName);
}

bool InstallLayout::isSafeVersionText(const QString &version)
{
    static const QRegularExpression plain(QStringLiteral("\\A[0-9A-Za-z._-]+\\z"));
    return version != QLatin1String(".") && version != QLatin1String("..") && plain.match(version).hasMatch();
}

std::optional<QString> InstallLayout::runningVersionDir() const
{
    // Resolved on both sides, so a data folder reached through a link still matches.
    const QString executable = QFileInfo(m_runningExecutable).canonicalFilePath();
    const QString versions = QFileInfo(versionsDir()).canonicalFilePath();
    if (executable.isEmpty() || versions.isEmpty())
        return std::nullopt;
    const QFileInfo exe(executable);
    if (exe.fileName() != QLatin1String(executableName))
        return std::nullopt;
    const QString folder = exe.absolutePath();
    const QFileInfo folderInfo(folder);
    if (folderInfo.absolutePath() != versions || !isSafeVersionText(folderInfo.fileName()))
        return std::nullopt;
    return versionDir(folderInfo.fileName());
}

std::optional<QString> InstallLayout::currentVersion() const
{
    const QFileInfo link(currentLink());
    if (!link.isSymLink())
        return std::nullopt;
    const QString target = link.symLinkTarget();
    const QFileInfo resolved(target);
    if (QFileInfo(resolved.absolutePath()).canonicalFilePath() != QFileInfo(versionsDir()).canonicalFilePath()
        || !isSafeVersionText(resolved.fileName()))
        return std::nullopt;
    return resolved.fileName();
}

bool InstallLayout::switchCurrent(const QString &version, QString *error) const
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (!isSafeVersionText(version))
        return fail(QStringLiteral("not a version: ") + version);
    const QFileInfo executable(versionDir(version) + QLatin1Char('/') + QLatin1String(executableName));
    if (!executable.isFile() || !executable.isExecutable())
        return fail(QStringLiteral("no build at ") + executable.filePath());
    // Relative, so the whole data folder can move without breaking the link.
    const QByteArray target = QStringLiteral("versions/%1").arg(version).toLocal8Bit();
    const QByteArray temporary = (m_dataDir + QStringLiteral("/.current.%1").arg(::getpid())).toLocal8Bit();
    ::unlink(temporary.constData());
    if (::symlink(target.constData(), temporary.constData()) != 0)
        return fail(QStringLiteral("could not create the link: ") + QString::fromLocal8Bit(std::strerror(errno)));
    if (::rename(temporary.constData(), currentLink().toLocal8Bit().constData()) != 0) {
        const int saved = errno;
        ::unlink(temporary.constData());
        return fail(QStringLiteral("could not replace current: ") + QString::fromLocal8Bit(std::strerror(saved)));
    }
    return true;
}

bool InstallLayout::linkUserCommand(QString *error) const
{
    const QString path = userCommandPath();
    const QString target = currentLink() + QLatin1Char('/') + QLatin1String(executableName);
    const QFileInfo existing(path);
    if (existing.isSymLink() || existing.exists())
        return existing.isSymLink() && existing.symLinkTarget() == target;
    if (!QDir().mkpath(existing.absolutePath())) {
        if (error)
            *error = QStringLiteral("could not create ") + existing.absolutePath();
        return false;
    }
    if (::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}
