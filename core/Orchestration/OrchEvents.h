#pragma once
// The folder in which workers' turn-finish hooks leave their markers, and the marker path
// of one worker. Host mode uses a folder of its own, so a windowed instance and the host
// never take each other's markers.

#include <QString>
#include <QUuid>

namespace OrchEvents {
// "~/.config/<config dir>/orch-events" ("orch-events-host" in the host process).
QString eventsDirectory();
// Creates the folder (mode 0700); failures are left to the watcher to report.
void prepareDirectory();
QString eventFilePath(const QUuid &sessionID);
// The canonical upper-case text a marker is named by.
QString canonicalName(const QUuid &sessionID);
}
