#pragma once
// Hands on what a sandboxed worker leaves in its own outgoing folders: its status
// document and its turn-finish marker, each only under the worker's own session id,
// moved into the configuration folder where the application's watchers read them. The
// worker can write nothing there itself, so it cannot speak for another session.
// Lives on the main thread, as long as the worker's session.

#include <QObject>
#include <QString>
#include <QUuid>

class QSocketNotifier;

class SandboxOutbox : public QObject
{
public:
    // layerFolder holds the outgoing folders; configFolder receives their files.
    SandboxOutbox(const QUuid &sessionID, const QString &layerFolder, const QString &configFolder,
                  QObject *parent = nullptr);
    ~SandboxOutbox() override;

    // Moves what is waiting now; the watch calls it on every change.
    void forward();

private:
    const QUuid m_sessionID;
    const QString m_layerFolder;
    const QString m_configFolder;
    int m_inotifyFD = -1;
    QSocketNotifier *m_notifier = nullptr;
};
