#include "ProjectTrust.h"

#include "Platform/RegularFile.h"
#include "Platform/UserDefaults.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace {
const QString kFilesKey = QStringLiteral("quorvane.trust.files");
const QString kCommandsKey = QStringLiteral("quorvane.trust.commands");

// The canonical path, so that a link or "a/../b" cannot stand in for an approved file;
// the absolute path for a file that does not exist (nothing is approved for it).
QString keyOf(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

// Only a regular file of settings size, followed through links: the files asked about are
// a repository's or a worker's, and a link to a FIFO or /dev/zero, or a huge sparse file,
// there would hang the window that asks. Such a file is never approved.
std::optional<QString> digestOf(const QString &path)
{
    const std::optional<QByteArray> content = RegularFile::readSettings(path).data;
    if (!content)
        return std::nullopt;
    return QString::fromLatin1(QCryptographicHash::hash(*content, QCryptographicHash::Sha256).toHex());
}

QString commandDigest(const QString &command)
{
    return QString::fromLatin1(QCryptographicHash::hash(command.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QJsonObject stored(const QString &key)
{
    return UserDefaults::standard().value(key).toObject();
}
}

bool ProjectTrust::isFileApproved(const QString &path)
{
    const std::optional<QString> digest = digestOf(path);
    return digest && stored(kFilesKey).value(keyOf(path)).toString() == *digest;
}

bool ProjectTrust::approveFile(const QString &path)
{
    const std::optional<QString> digest = digestOf(path);
    if (!digest)
        return false;
    QJsonObject files = stored(kFilesKey);
    files.insert(keyOf(path), *digest);
    UserDefaults::standard().setValue(kFilesKey, files);
    return true;
}

namespace {
QString digestOfContent(const QString &path, const QByteArray &asShown)
{
    if (RegularFile::readAll(path, RegularFile::Links::follow, asShown.size() + 1).data != asShown)
        return {};
    return QString::fromLatin1(QCryptographicHash::hash(asShown, QCryptographicHash::Sha256).toHex());
}
}

bool ProjectTrust::isFileApproved(const QString &path, const QByteArray &asShown)
{
    const QString digest = digestOfContent(path, asShown);
    return !digest.isEmpty() && stored(kFilesKey).value(keyOf(path)).toString() == digest;
}

bool ProjectTrust::approveFile(const QString &path, const QByteArray &asShown)
{
    const QString digest = digestOfContent(path, asShown);
    if (digest.isEmpty())
        return false;
    QJsonObject files = stored(kFilesKey);
    files.insert(keyOf(path), digest);
    UserDefaults::standard().setValue(kFilesKey, files);
    return true;
}

bool ProjectTrust::isCommandApproved(const QString &file, const QString &command)
{
    return stored(kCommandsKey).value(keyOf(file)).toArray().contains(commandDigest(command));
}

void ProjectTrust::approveCommand(const QString &file, const QString &command)
{
    QJsonObject commands = stored(kCommandsKey);
    QJsonArray list = commands.value(keyOf(file)).toArray();
    const QString digest = commandDigest(command);
    if (list.contains(digest))
        return;
    list.append(digest);
    commands.insert(keyOf(file), list);
    UserDefaults::standard().setValue(kCommandsKey, commands);
}

bool ProjectTrust::projectMcpServersAllowed(const std::optional<QString> &folder)
{
    if (!folder)
        return true;
    const QString config = *folder + QStringLiteral("/.mcp.json");
    return !QFileInfo::exists(config) || isFileApproved(config);
}
