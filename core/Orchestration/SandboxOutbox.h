#pragma once
// Hands on what a sandboxed worker leaves in its own outgoing folders: its status
// document and its turn-finish marker, each only under the worker's own session id,
// moved into the configuration folder where the application's watchers read them. The
// worker can write nothing there itself, so it cannot speak for another session. Also
// copies its agents' refreshed logins from its layer back to the owner's files (a login
// may be saved in place or by rename; only the named file goes back).
// Lives on the main thread, as long as the worker's session.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUuid>

class QSocketNotifier;

class SandboxOutbox : public QObject
{
public:
    // layerFolder holds the outgoing folders; configFolder receives their files.
    // returnedFiles: (in the layer, the owner's) pairs copied back on every change.
    SandboxOutbox(const QUuid &sessionID, const QString &layerFolder, const QString &configFolder,
                  QObject *parent = nullptr, const QList<QPair<QString, QString>> &returnedFiles = {});
    ~SandboxOutbox() override;

    // Moves what is waiting now; the watch calls it on every change.
    void forward();

    // The name a file has in the receiving folder between its two moves; the watchers
    // there leave it alone, or the file would be gone before it arrives.
    static QString stagedName(const QString &name);
    static bool isStagedName(const QString &fileName);

private:
    void returnFiles();

    const QUuid m_sessionID;
    const QString m_layerFolder;
    const QString m_configFolder;
    const QList<QPair<QString, QString>> m_returnedFiles;
    QHash<QString, QByteArray> m_returned; // what was last copied back, by owner's path
    int m_inotifyFD = -1;
    QSocketNotifier *m_notifier = nullptr;
};
