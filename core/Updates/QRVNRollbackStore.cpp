#include "Updates/QRVNRollbackStore.h"

#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "Platform/BuildConstants.h"
#include "Platform/Ed25519Signature.h"
#include "ProductIdentity.h"
#include "Updates/UpdateKey.h"
#include "Platform/RegularFile.h"
#include "Platform/ReplaceableShared.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "ProcessRunner.h"
#include "ShellQuote.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/RollbackPlanner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>
#include <QCoreApplication>

#include <algorithm>

namespace {
const QString kSubsystem = QStringLiteral("Update");

// Removes a file, a link or a whole folder; true when nothing stands there afterwards.
bool removeItem(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

QDateTime wholeSeconds(const QDateTime &when)
{
    return QDateTime::fromSecsSinceEpoch(when.toSecsSinceEpoch(), Qt::UTC);
}

QString findTool(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}
}

QRVNRollbackStore::QRVNRollbackStore()
    : QRVNRollbackStore(InstallLayout::current(),
                        RunningBuild{QRVNUpdater::currentVersion(), QStringLiteral("0"),
                                     QString::fromUtf8(BuildConstants::bundleId),
                                     UserDefaults::standard().filePath()})
{
}

QRVNRollbackStore::QRVNRollbackStore(const InstallLayout &layout, const RunningBuild &running,
                                     const QString &scriptResource)
    : m_layout(layout)
    , m_running(running)
    , m_scriptResource(scriptResource)
{
}

QRVNRollbackStore::~QRVNRollbackStore() = default;

QString QRVNRollbackStore::directory() const
{
    return m_layout.rollbackDir();
}

QString QRVNRollbackStore::scriptPath() const
{
    return directory() + QLatin1Char('/') + QLatin1String(scriptName);
}

// ---- The script

void QRVNRollbackStore::installScript()
{
    QFile resource(m_scriptResource);
    if (!resource.open(QIODevice::ReadOnly)) {
        SystemLog::write(SystemLog::Level::Error, QStringLiteral("Update"),
                         QStringLiteral("[rollback] quorvane-rollback.sh missing from the bundle — script not installed"));
        return;
    }
    const QByteArray script = resource.readAll();
    AtomicFile::makeDirs(directory());
    // A new file renamed into place: the shell reads a running script as it goes, so the
    // one a rollback is executing must never be rewritten in place.
    AtomicFile::write(scriptPath(), script, 0755);

    const QByteArray key = m_updateKey.value_or(UpdateKey::current());
    const QString keyPath = directory() + QLatin1Char('/') + QLatin1String(updateKeyName);
    const QString feedPath = directory() + QLatin1Char('/') + QLatin1String(updateFeedName);
    if (key.isEmpty()) {
        // A build that takes no updates leaves no key a download could be checked with.
        QFile::remove(keyPath);
        QFile::remove(feedPath);
        return;
    }
    AtomicFile::write(keyPath, Ed25519Signature::publicKeyPem(key), 0644);
    AtomicFile::write(feedPath, m_feedURL.value_or(ProductIdentity::current().feedURL).toEncoded() + '\n', 0644);
}

void QRVNRollbackStore::setUpdateSource(const QUrl &feedURL, const QByteArray &rawKey)
{
    m_feedURL = feedURL;
    m_updateKey = rawKey;
}

// ---- The manifest

QRVNRollbackStore::Load QRVNRollbackStore::loadManifest(Manifest &manifest) const
{
    const QString path = directory() + QLatin1Char('/') + QLatin1String(manifestName);
    if (!QFile::exists(path))
        return Load::missing;
    // Read at every launch, before any window: a FIFO at the name must not hold the
    // launch, and the manifest is never near the settings limit.
    const RegularFile::Read bytes = RegularFile::readSettings(path);
    if (!bytes.data)
        return Load::damaged;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes.data);
    const QJsonObject object = document.object();
    const QJsonValue installed = object.value(QStringLiteral("installedAppPath"));
    const QJsonValue identifier = object.value(QStringLiteral("bundleIdentifier"));
    const QJsonValue list = object.value(QStringLiteral("snapshots"));
    if (!document.isObject() || !installed.isString() || !identifier.isString() || !list.isArray())
        return Load::damaged;
    Manifest read{installed.toString(), identifier.toString(), {}};
    for (const QJsonValue &entry : list.toArray()) {
        const std::optional<Snapshot> snapshot = Snapshot::fromJson(entry.toObject());
        if (!entry.isObject() || !snapshot)
            return Load::damaged;
        read.snapshots << *snapshot;
    }
    manifest = read;
    return Load::read;
}

// The copies a damaged manifest no longer lists: every plain-named version folder that
// holds a saved build, oldest copy first.
QList<QRVNRollbackStore::Snapshot> QRVNRollbackStore::snapshotsOnDisk() const
{
    QList<Snapshot> found;
    const QFileInfoList versions = QDir(directory()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &folder : versions) {
        if (!InstallLayout::isSafeVersionText(folder.fileName()))
            continue;
        const QFileInfoList copies = QDir(folder.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QFileInfo &copy : copies) {
            const QFileInfo executable(copy.filePath() + QLatin1Char('/') + QLatin1String(InstallLayout::executableName));
            if (!executable.isFile())
                continue;
            found << Snapshot{folder.fileName(), QStringLiteral("0"), copy.filePath(),
                              wholeSeconds(executable.lastModified()), std::nullopt};
            break;
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Snapshot &a, const Snapshot &b) { return a.savedAt < b.savedAt; });
    return found;
}

void QRVNRollbackStore::save(const Manifest &manifest) const
{
    QJsonArray snapshots;
    for (const Snapshot &snapshot : manifest.snapshots)
        snapshots.append(snapshot.toJson());
    // QJsonObject keeps its keys sorted, so the file's keys come out sorted too.
    const QJsonObject object{{QStringLiteral("installedAppPath"), manifest.installedAppPath},
                             {QStringLiteral("bundleIdentifier"), manifest.bundleIdentifier},
                             {QStringLiteral("snapshots"), snapshots}};
    if (!AtomicFile::makeDirs(directory()))
        return;
    AtomicFile::write(directory() + QLatin1Char('/') + QLatin1String(manifestName),
                      QJsonDocument(object).toJson(QJsonDocument::Indented), 0644);
}

QList<QRVNRollbackStore::Snapshot> QRVNRollbackStore::availableSnapshots() const
{
    Manifest manifest;
    QList<Snapshot> listed;
    switch (loadManifest(manifest)) {
    case Load::read:
        listed = manifest.snapshots;
        break;
    case Load::damaged:
        listed = snapshotsOnDisk();
        break;
    case Load::missing:
        break;
    }
    QList<Snapshot> available;
    for (const Snapshot &snapshot : listed) {
        // A version text the script would refuse is never offered.
        if (!InstallLayout::isSafeVersionText(snapshot.version))
            continue;
        const QFileInfo copy(snapshot.bundlePath);
        if (copy.exists())
            available << snapshot;
    }
    return available;
}

// ---- Saving the running build

bool QRVNRollbackStore::isInsideFolder(const QString &path) const
{
    const QString clean = QDir::cleanPath(QDir(directory()).absoluteFilePath(path));
    return clean.startsWith(QDir::cleanPath(directory()) + QLatin1Char('/'));
}

void QRVNRollbackStore::reportSnapshotFailure(const QString &version, const QString &reason) const
{
    Diag::log(DiagLevel::error, QStringLiteral("rollback_snapshot_failed"), kSubsystem,
              QStringLiteral("could not snapshot the current build: ") + reason, {{QStringLiteral("version"), version}});
}

std::optional<QString> QRVNRollbackStore::copyBundle(const QString &from, const QString &to) const
{
    // Clones where the file system can, a plain copy elsewhere; modes and times kept.
    const ProcessRunner::Result result =
        ProcessRunner::runAndWait(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), QStringLiteral("--reflink=auto"), from, to},
                                  std::nullopt, std::nullopt, copyLimitSeconds);
    if (result.timedOut)
        return QStringLiteral("cp ran longer than %1 s").arg(copyLimitSeconds);
    if (result.exitCode != 0)
        return QStringLiteral("cp exited %1").arg(result.exitCode);
    return std::nullopt;
}

void QRVNRollbackStore::savePreferences(const QString &version) const
{
    if (m_running.preferencesFile.isEmpty() || !QFileInfo(m_running.preferencesFile).isFile())
        return;
    const QString copy = directory() + QStringLiteral("/prefs-") + version + QStringLiteral(".json");
    QFile::remove(copy);
    QFile::copy(m_running.preferencesFile, copy);
}

std::optional<QRVNRollbackStore::Snapshot> QRVNRollbackStore::snapshotCurrentBuild(const QString &incomingVersion)
{
    const std::optional<QString> bundle = m_layout.runningVersionDir();
    if (!bundle)
        return std::nullopt;
    const QString version = m_running.version.isEmpty() ? QStringLiteral("0.0.0") : m_running.version;
    const QString build = m_running.build.isEmpty() ? QStringLiteral("0") : m_running.build;
    if (!InstallLayout::isSafeVersionText(version)) {
        reportSnapshotFailure(version, QStringLiteral("the version is not a plain name"));
        return std::nullopt;
    }
    if (!RollbackPlanner::shouldSnapshot(version, incomingVersion, availableSnapshots()))
        return std::nullopt;

    const QString versionFolder = directory() + QLatin1Char('/') + version;
    const QString destination = versionFolder + QLatin1Char('/') + QFileInfo(*bundle).fileName();
    if (!AtomicFile::makeDirs(versionFolder, 0755)) {
        reportSnapshotFailure(version, QStringLiteral("could not create ") + versionFolder);
        return std::nullopt;
    }
    if (!removeItem(destination)) {
        reportSnapshotFailure(version, QStringLiteral("could not remove the old copy at ") + destination);
        return std::nullopt;
    }
    if (const std::optional<QString> failure = copyBundle(*bundle, destination)) {
        removeItem(destination);
        reportSnapshotFailure(version, *failure);
        return std::nullopt;
    }
    savePreferences(version);
    installScript();

    const Snapshot snapshot{version, build, destination, wholeSeconds(QDateTime::currentDateTimeUtc()), incomingVersion};
    Manifest manifest{QString(), m_running.bundleIdentifier, {}};
    const QString manifestPath = directory() + QLatin1Char('/') + QLatin1String(manifestName);
    switch (loadManifest(manifest)) {
    case Load::read:
        break;
    case Load::damaged:
        // Kept for the owner, and the copies it listed are found again on disk so none
        // is left behind unlisted.
        AtomicFile::keepAside(manifestPath);
        manifest.snapshots = snapshotsOnDisk();
        break;
    case Load::missing:
        break;
    }
    manifest.installedAppPath = *bundle;
    const AppVersion current(version);
    manifest.snapshots.removeIf([&](const Snapshot &listed) {
        return AppVersion(listed.version).isSameVersion(current);
    });
    manifest.snapshots << snapshot;

    for (const Snapshot &dropped : RollbackPlanner::snapshotsToPrune(manifest.snapshots, 2)) {
        // Only what lies inside the folder is ever deleted, whatever the file says.
        if (isInsideFolder(dropped.bundlePath))
            removeItem(dropped.bundlePath);
        if (InstallLayout::isSafeVersionText(dropped.version))
            QFile::remove(directory() + QStringLiteral("/prefs-") + dropped.version + QStringLiteral(".json"));
        manifest.snapshots.removeIf([&](const Snapshot &listed) { return listed.version == dropped.version; });
    }
    save(manifest);
    return snapshot;
}

void QRVNRollbackStore::snapshotCurrentBuildInBackground(const QString &incomingVersion, QObject *context,
                                                         std::function<void(const std::optional<Snapshot> &)> completion)
{
    QPointer<QObject> guard(context);
    QThreadPool::globalInstance()->start([this, incomingVersion, guard, hasContext = context != nullptr,
                                          completion = std::move(completion)] {
        const std::optional<Snapshot> result = snapshotCurrentBuild(incomingVersion);
        if (!completion || (hasContext && !guard))
            return;
        QMetaObject::invokeMethod(hasContext ? guard.data() : QCoreApplication::instance(),
                                  [completion, result] { completion(result); }, Qt::QueuedConnection);
    });
}

// ---- Launching a rollback

bool QRVNRollbackStore::launchRollback(const std::optional<Snapshot> &target, bool withPreferences)
{
    installScript();
    if (!QFileInfo(scriptPath()).isFile())
        return false;
    if (target && !InstallLayout::isSafeVersionText(target->version))
        return false;

    QStringList arguments{QStringLiteral("--yes")};
    if (target)
        arguments << QStringLiteral("--to") << target->version;
    if (withPreferences)
        arguments << QStringLiteral("--with-prefs");
    const QString content = QStringLiteral("#!/bin/bash\n# Written by Quorvane. Safe to delete.\nexec ") +
                            ShellQuote::word(scriptPath()) + QLatin1Char(' ') + ShellQuote::words(arguments);
    const QString launcher = directory() + QLatin1Char('/') + QLatin1String(launcherName);
    if (!AtomicFile::write(launcher, content.toUtf8(), 0755)) {
        Diag::log(DiagLevel::warning, QStringLiteral("rollback_launcher_failed"), kSubsystem,
                  QStringLiteral("could not write the rollback launcher: could not write ") + launcher);
        return false;
    }

    const QString terminal = findTool(QStringLiteral("x-terminal-emulator"));
    if (!terminal.isEmpty() && QProcess::startDetached(terminal, {QStringLiteral("-e"), launcher}))
        return true;

    // No terminal: the script needs none with --yes. In a session of its own, so the
    // application's quit does not take it along; its words go to a log the owner can read.
    QProcess detached;
    const QString setsid = findTool(QStringLiteral("setsid"));
    if (setsid.isEmpty()) {
        detached.setProgram(launcher);
    } else {
        detached.setProgram(setsid);
        detached.setArguments({launcher});
    }
    const QString log = directory() + QStringLiteral("/rollback.log");
    detached.setStandardInputFile(QProcess::nullDevice());
    detached.setStandardOutputFile(log, QIODevice::Append);
    detached.setStandardErrorFile(log, QIODevice::Append);
    return detached.startDetached();
}

QRVNRollbackStore &QRVNRollbackStore::shared()
{
    return ReplaceableShared<QRVNRollbackStore>::get();
}

void QRVNRollbackStore::setShared(QRVNRollbackStore *replacement)
{
    ReplaceableShared<QRVNRollbackStore>::set(replacement);
}
