#include "WorktreeRegistry.h"

#include "GitRunner.h"
#include "Platform/AtomicFile.h"
#include "Utf8.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {
const QByteArray kExcludeLine = QByteArrayLiteral(".quorvane/worktrees");

std::optional<QJsonObject> parseRegistry(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (!it.value().isObject())
            return std::nullopt;
    return object;
}
}

std::optional<WorktreeRegistry::Paths> WorktreeRegistry::locate(const QString &root)
{
    // One path alone, with git's line feed after it the only one dropped: a folder whose
    // name holds a line feed prints as several lines. The exclude file is one of the
    // files every worktree of the repository shares, in its common folder.
    const ProcessRunner::Result r = GitRunner::run(
        {QStringLiteral("-C"), root, QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
         QStringLiteral("--git-common-dir")},
        GitRunner::Limit::status);
    const std::optional<QString> common = r.exitCode == 0 ? Utf8::printedPath(r.rawStdOut) : std::nullopt;
    if (!common)
        return std::nullopt;
    return Paths{*common + QStringLiteral("/info/exclude"), *common + QStringLiteral("/info/quorvane-worktrees.json")};
}

bool WorktreeRegistry::listsPattern(QByteArrayView excludeBytes, QByteArrayView pattern)
{
    // A line that begins with a blank or ends with a tab names another path: counted as
    // ours, what it should hide would show as new files to commit. git also reads a file
    // written with a byte-order mark or carriage returns as if it had none.
    static constexpr QByteArrayView byteOrderMark("\xEF\xBB\xBF");
    qsizetype start = excludeBytes.startsWith(byteOrderMark) ? byteOrderMark.size() : 0;
    while (start <= excludeBytes.size()) {
        qsizetype end = excludeBytes.indexOf('\n', start);
        if (end < 0)
            end = excludeBytes.size();
        QByteArrayView line = excludeBytes.sliced(start, end - start);
        if (line.endsWith('\r'))
            line.chop(1);
        while (!line.isEmpty() && line.back() == ' ')
            line.chop(1);
        if (line == pattern)
            return true;
        start = end + 1;
    }
    return false;
}

bool WorktreeRegistry::ensureExcluded(const QString &excludeFile)
{
    // Bytes, not text: lines the owner wrote in another encoding are kept as they are.
    QByteArray bytes;
    QFile file(excludeFile);
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else if (file.exists())
        return false; // the owner's patterns are in there: our line alone would replace them
    file.close();
    if (listsPattern(bytes, kExcludeLine))
        return true;
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        bytes += '\n';
    bytes += kExcludeLine + '\n';
    // Repositories made without git's templates have no info folder.
    AtomicFile::makeDirs(QFileInfo(excludeFile).path(), 0755);
    return AtomicFile::write(excludeFile, bytes, 0644);
}

std::optional<QJsonObject> WorktreeRegistry::read(const QString &registryFile)
{
    QFile file(registryFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseRegistry(file.readAll());
}

bool WorktreeRegistry::record(const QString &registryFile, const QString &path,
                              const QString &baseBranch, bool keepExisting, const QDateTime &now)
{
    QJsonObject registry;
    if (QFileInfo::exists(registryFile)) {
        if (const std::optional<QJsonObject> existing = read(registryFile))
            registry = *existing;
        else
            AtomicFile::keepAside(registryFile); // the owner may still want it back
    }
    if (keepExisting && registry.contains(path))
        return true;
    registry.insert(path, QJsonObject{
                              {QStringLiteral("baseBranch"), baseBranch},
                              {QStringLiteral("createdAt"), double(now.toMSecsSinceEpoch()) / 1000.0},
                          });
    AtomicFile::makeDirs(QFileInfo(registryFile).path(), 0755);
    return AtomicFile::write(registryFile, QJsonDocument(registry).toJson(QJsonDocument::Indented), 0644);
}

bool WorktreeRegistry::move(const QString &registryFile, const QHash<QString, QString> &moves)
{
    std::optional<QJsonObject> registry = read(registryFile);
    if (!registry)
        return false;
    bool changed = false;
    for (auto it = moves.cbegin(); it != moves.cend(); ++it) {
        if (!registry->contains(it.key()) || registry->contains(it.value()))
            continue;
        registry->insert(it.value(), registry->take(it.key()));
        changed = true;
    }
    return !changed || AtomicFile::write(registryFile, QJsonDocument(*registry).toJson(QJsonDocument::Indented), 0644);
}

std::optional<QString> WorktreeRegistry::baseBranch(const QString &registryFile, const QString &path)
{
    const std::optional<QJsonObject> registry = read(registryFile);
    return registry ? baseBranch(*registry, path) : std::nullopt;
}

std::optional<QString> WorktreeRegistry::baseBranch(const QJsonObject &registry, const QString &path)
{
    const QJsonValue base = registry.value(path).toObject().value(QStringLiteral("baseBranch"));
    if (!base.isString())
        return std::nullopt;
    return base.toString();
}
