#pragma once
// The shell line that installs an agent tool from its vendor's published script, as the
// dependency checklist shows and runs it.

#include <QString>

namespace InstallCommand {
// Fetches the script over HTTPS only (also after a redirect) into a private temporary
// file, and runs it with the interpreter only when curl reports the whole download: a
// script piped straight into a shell runs whatever arrived before a cut connection. The
// file is removed however the line ends; the line's status is curl's or the script's.
QString fetchAndRun(const QString &url, const QString &interpreter);
}
