/*
 * Loads the orchestration token from disk, or makes and stores one when no acceptable file is
 * there. loadOrCreate() settles the parent folder first, then tries read(), and only on an empty
 * answer calls the generator and writes. Nothing is cached, so a second call goes back to the
 * disk.
 */
#include "OrchestrationToken.h"

#include "Platform/RegularFile.h"
#include "Platform/RuntimeDir.h"
#include "ProductIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <sys/stat.h>
#include <unistd.h>

namespace {
bool isOwnPrivateFile(const QString &path)
{
    struct stat st {};
    // lstat describes a link itself instead of its target, so a symlink fails the regular-file
    // test below even when it points at a proper 0600 file.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, and the match is
    // exact: 0640 fails, and so does the stricter 0400.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
}

// Creates the folder 0700, or narrows this user's own folder to 0700; a link or a folder
// of someone else is left alone.
void makePrivateFolder(const QString &dir)
{
    QDir().mkpath(dir);
    const QByteArray p = QFile::encodeName(dir);
    struct stat st {};
    // Masking with 0700 can only take permissions away: 0755 becomes 0700, while 0500 has no group
    // or other bits and stays as it is.
    if (::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) != 0)
        ::chmod(p.constData(), st.st_mode & 0700);
}
} // namespace

std::optional<QString> OrchestrationToken::read(const QString &path)
{
    if (!isOwnPrivateFile(path))
        return std::nullopt;
    const RegularFile::Read file = RegularFile::readAll(path);
    if (!file.data)
        return std::nullopt;
    const QString text = QString::fromUtf8(*file.data).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

QString OrchestrationToken::makeToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QString OrchestrationToken::loadOrCreate(const QString &path, const std::function<QString()> &generator)
{
    makePrivateFolder(QFileInfo(path).absolutePath());
    if (const auto existing = read(path))
        return *existing;
    const QString token = generator();
    RuntimeDir::createPrivateFile(path, token.toUtf8(), 0600, true);
    return token;
}

QString OrchestrationToken::defaultPath()
{
    return ProductIdentity::current().configDirPath() + QStringLiteral("/orch-token");
}
