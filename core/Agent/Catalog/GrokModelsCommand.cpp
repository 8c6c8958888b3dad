#include "Agent/Catalog/GrokModelsCommand.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Catalog/GrokModelsParser.h"
#include "Agent/Providers/LoginShellScript.h"

QString GrokModelsCommand::script()
{
    return QStringLiteral(
        "BIN=\"${QRVN_OVERRIDE_GROK:-}\"\n"
        "if [ -z \"$BIN\" ] || [ ! -x \"$BIN\" ]; then BIN=$(command -v grok 2>/dev/null); fi\n"
        "if [ -n \"$BIN\" ]; then exec \"$BIN\" models 2>/dev/null; fi\n"
        "exit 127");
}

ProcessRunner::Environment GrokModelsCommand::extraEnvironment(const std::optional<QString> &override)
{
    ProcessRunner::Environment env;
    if (const std::optional<QString> path = LoginShellScript::overridePath(override))
        env.insert(QStringLiteral("QRVN_OVERRIDE_GROK"), *path);
    return env;
}

ProcessRunner::Result GrokModelsCommand::runShell(const QString &script,
                                                  const ProcessRunner::Environment &extraEnv,
                                                  double timeoutSeconds)
{
    return LoginShellScript::run(script, extraEnv, timeoutSeconds);
}

std::optional<AgentModelList> GrokModelsCommand::listModels(const RunShell &run)
{
    const ProcessRunner::Environment extra =
        extraEnvironment(AgentBinaryOverride::path(QStringLiteral("grok")));
    const ProcessRunner::Result result =
        run ? run(script(), extra) : runShell(script(), extra);
    if (result.timedOut || result.exitCode != 0)
        return std::nullopt;
    return GrokModelsParser::parse(result.stdOut);
}
