#pragma once
// The copies of the builds that updates replaced, kept in the "Rollback" folder of the
// per-user installation with the preferences of their time and the "manifest.json" that
// lists them; at most two. Also installs the rollback script beside them and starts it,
// in a terminal where there is one.

#include "Platform/InstallLayout.h"
#include "Updates/RollbackSnapshot.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QObject;

class QRVNRollbackStore
{
public:
    using Snapshot = RollbackSnapshot;

    // What the store knows of the running build.
    struct RunningBuild
    {
        QString version;
        QString build; // "0": our builds carry no separate build number
        QString bundleIdentifier;
        QString preferencesFile; // the typed defaults file
    };

    // The running flavour's layout and this process's build.
    QRVNRollbackStore();
    QRVNRollbackStore(const InstallLayout &layout, const RunningBuild &running,
                      const QString &scriptResource = QString::fromLatin1(defaultScriptResource));
    virtual ~QRVNRollbackStore();

    static constexpr const char *defaultScriptResource = ":/rollback/quorvane-rollback.sh";
    static constexpr const char *scriptName = "quorvane-rollback.sh";
    static constexpr const char *launcherName = "run-rollback.command";
    static constexpr const char *manifestName = "manifest.json";
    // Beside the script, for its "--download": the key that signs updates (PEM) and the
    // feed's address.
    static constexpr const char *updateKeyName = "update-key.pem";
    static constexpr const char *updateFeedName = "update-feed.url";
    // A copy that takes longer than this is given up; a stalled file system must not hold
    // an update for ever.
    static constexpr double copyLimitSeconds = 120;

    // The "Rollback" folder.
    virtual QString directory() const;
    QString scriptPath() const;
    // Writes the script from the application's resources, mode 0755; without the resource
    // an earlier copy stays.
    virtual void installScript();
    // Where "--download" looks; the build's feed and key unless set.
    void setUpdateSource(const QUrl &feedURL, const QByteArray &rawKey);
    // The listed copies that are still on disk, in the manifest's order. A manifest that
    // cannot be read counts the copies found in the folder.
    virtual QList<Snapshot> availableSnapshots() const;
    // Saves the running build before an update to `incomingVersion` replaces it, when it
    // must be saved. Blocks while the copy runs: call it off the main thread, or use the
    // background form.
    std::optional<Snapshot> snapshotCurrentBuild(const QString &incomingVersion);
    // The same on a worker thread; `completion` runs on the thread of `context`.
    void snapshotCurrentBuildInBackground(const QString &incomingVersion, QObject *context,
                                          std::function<void(const std::optional<Snapshot> &)> completion);
    // Writes the launcher and starts it: in a terminal window where one can be opened,
    // else detached with its output in "rollback.log". False when it could not start.
    virtual bool launchRollback(const std::optional<Snapshot> &target, bool withPreferences);

    // The instance in use: a replacement a test set, else the one this build has.
    static QRVNRollbackStore &shared();
    static void setShared(QRVNRollbackStore *replacement);

private:
    struct Manifest
    {
        QString installedAppPath;
        QString bundleIdentifier;
        QList<Snapshot> snapshots;
    };
    enum class Load { read, missing, damaged };
    Load loadManifest(Manifest &manifest) const;
    QList<Snapshot> snapshotsOnDisk() const;
    void save(const Manifest &manifest) const;
    std::optional<QString> copyBundle(const QString &from, const QString &to) const;
    void savePreferences(const QString &version) const;
    bool isInsideFolder(const QString &path) const;
    void reportSnapshotFailure(const QString &version, const QString &reason) const;

    InstallLayout m_layout;
    RunningBuild m_running;
    QString m_scriptResource;
    std::optional<QUrl> m_feedURL;
    std::optional<QByteArray> m_updateKey;
};
