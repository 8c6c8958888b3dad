#pragma once
// The projects host mode keeps on this machine ("host_projects.json" in the
// configuration folder), as remote projects of this machine's own host entry.

#include "Remote/RemoteProject.h"

#include <QList>

namespace LocalHostPresence {
// In file order; a missing or undecodable file gives none, a bad entry is skipped.
QList<RemoteProject> projects(const QString &configDir);
}
