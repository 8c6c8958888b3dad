#include "Agent/Providers/InstallCommand.h"

#include "ShellQuote.h"

QString InstallCommand::fetchAndRun(const QString &url, const QString &interpreter)
{
    return QStringLiteral("curl --proto '=https' --tlsv1.2 -fsSL ") + ShellQuote::word(url)
           + QStringLiteral(" | ") + interpreter;
}
