#pragma once
// The shell line that installs an agent tool from its vendor's published script, as the
// dependency checklist shows and runs it.

#include <QString>

namespace InstallCommand {
// "curl --proto '=https' --tlsv1.2 -fsSL '<url>' | <interpreter>": the script is only
// ever fetched over HTTPS, also after a redirect, so nothing on the path can swap it.
QString fetchAndRun(const QString &url, const QString &interpreter);
}
