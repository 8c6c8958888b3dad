#pragma once
// The wiring between a crowned session and the orchestration channel: the CrownSpec a
// crown is launched with (this executable as its MCP server, the control socket's path
// and token for it, the crown's system prompt and tools), and the tier vocabulary of the
// spawn tool with its per-agent defaults and the owner's overrides.

#include "Agent/Providers/CrownSpec.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

class OrchestrationServer;
class UserDefaults;

namespace OrchestratorConfig {
const QSet<QString> &tierNames();
// None while the server has no socket (never started, or stopped).
std::optional<CrownSpec> crownSpec(const QUuid &sessionId);
std::optional<CrownSpec> crownSpec(const QUuid &sessionId, const OrchestrationServer &server);
// The running executable: the file the exe link names (by default our own), else
// argv[0], else "quorvane".
QString bridgeCommand(const QString &exeLink = QStringLiteral("/proc/self/exe"));
QString systemPrompt();
QStringList toolNames();
// "quorvane.orch.tier.<agent>.<tier>", trimmed; none when absent or blank.
std::optional<QString> modelOverride(const QString &tier, const QString &agent, const UserDefaults &defaults);
QMap<QString, QMap<QString, QString>> defaultTierModels();
QMap<QString, QMap<QString, QString>> defaultTierEfforts();
}
