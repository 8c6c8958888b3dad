#pragma once
// Brings a project window forward on one of its sessions, found by id where it stands at
// that moment: lists built earlier (inbox rows, tray items) keep ids, not tab positions,
// since tabs close and move while a list is open.

#include <QUuid>

class QRVNWindowController;

namespace SessionInWindow {
// False, and nothing changes, when the window or the session is gone.
bool show(QRVNWindowController *controller, const QUuid &sessionID);
}
