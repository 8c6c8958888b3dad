#include "Agent/Providers/ClaudeLaunchSettings.h"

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
    if (stopHookTouching) {
        QJsonObject command;
        command.insert(QStringLiteral("type"), QStringLiteral("command"));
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
