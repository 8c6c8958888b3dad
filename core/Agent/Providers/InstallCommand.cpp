#include "Agent/Providers/InstallCommand.h"

#include "ShellQuote.h"

QString InstallCommand::fetchAndRun(const QString &url, const QString &interpreter)
{
    // A subshell, so the trap and the variable stay out of the caller's shell. mktemp
    // creates the file exclusively with mode 0600 in the user's temporary folder.
    return QStringLiteral("(f=\"$(mktemp)\" || exit 1; trap 'rm -f \"$f\"' EXIT; "
                          "curl --proto '=https' --tlsv1.2 -fsSL ")
           + ShellQuote::word(url) + QStringLiteral(" -o \"$f\" && ") + interpreter
           + QStringLiteral(" \"$f\")");
}
