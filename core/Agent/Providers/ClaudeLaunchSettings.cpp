/*
 * Writes the settings document as one argument's text, and can later take the project MCP switch
 * out of a finished argument list. The two functions meet only in that text: the gate parses what
 * json() wrote, so the key must be spelled the same in both.
 */
#include "Agent/Providers/ClaudeLaunchSettings.h"

#include "ProjectTrust.h"
#include "ShellQuote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QString ClaudeLaunchSettings::json(bool enableAllProjectMcpServers,
                                   const std::optional<QString> &stopHookTouching,
                                   const std::optional<QString> &statusLineCommand)
{
    // QJsonObject keeps its keys sorted and the writer leaves "/" alone.
    QJsonObject settings;
    if (enableAllProjectMcpServers)
        settings.insert(QStringLiteral("enableAllProjectMcpServers"), true);
    // The hook format nests twice: "Stop" holds a list of entries, and each entry has its own
    // "hooks" list of commands, as in {"hooks":{"Stop":[{"hooks":[{"command":"touch
    // f","type":"command"}]}]}}.
    if (stopHookTouching) {
        QJsonObject command;
        command.insert(QStringLiteral("type"), QStringLiteral("command"));
        // The command is run by a shell, so an unquoted path with a space would make touch create
        // two other files.
        command.insert(QStringLiteral("command"),
                       QString(QStringLiteral("touch ") + ShellQuote::word(*stopHookTouching)));
        const QJsonObject entry{{QStringLiteral("hooks"), QJsonArray{command}}};
        settings.insert(QStringLiteral("hooks"),
                        QJsonObject{{QStringLiteral("Stop"), QJsonArray{entry}}});
    }
    if (statusLineCommand) {
        settings.insert(QStringLiteral("statusLine"),
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("command")},
                                    {QStringLiteral("command"), *statusLineCommand}});
    }
    const QByteArray text = QJsonDocument(settings).toJson(QJsonDocument::Compact);
    if (text.isEmpty())
        return QStringLiteral("{\"enableAllProjectMcpServers\":true}");
    return QString::fromUtf8(text);
}

QStringList ClaudeLaunchSettings::gateProjectMcpServers(const QStringList &args, const std::optional<QString> &folder)
{
    if (ProjectTrust::projectMcpServersAllowed(folder))
        return args;
    QStringList gated = args;
    // The bound i + 1 keeps the value's index inside the list; a "--settings" in last place has no
    // value and is left alone.
    for (qsizetype i = 0; i + 1 < gated.size(); ++i) {
        if (gated.at(i) != QLatin1String("--settings"))
            continue;
        // Text that is not a JSON object gives an empty object here, so the next test leaves that
        // argument as it was.
        QJsonObject settings = QJsonDocument::fromJson(gated.at(i + 1).toUtf8()).object();
        if (!settings.contains(QLatin1String("enableAllProjectMcpServers")))
            continue;
        // Only this key goes; the Stop hook and the status line in the same document stay.
        settings.remove(QStringLiteral("enableAllProjectMcpServers"));
        gated[i + 1] = QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact));
    }
    return gated;
}
