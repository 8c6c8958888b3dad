/*
 * Asks the Grok tool for its models through a shell script and hands the printed listing to
 * GrokModelsParser. The override travels in an environment variable, not in the script's text, so
 * no path needs quoting there. The script prints a mark before the listing, and afterMark() cuts
 * away what came before it.
 */
#include "Agent/Catalog/GrokModelsCommand.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Catalog/GrokModelsParser.h"
#include "Agent/Providers/LoginShell.h"
#include "Agent/Providers/LoginShellScript.h"

namespace {
// Printed on a line of its own just before the listing: what the owner's start-up files
// print (a quote with a dash before its author, a to-do list) is no model.
constexpr char kListingMark[] = "qrvn-grok-models";

// Takes the last mark, so earlier output cannot shift the cut. Output without a mark is returned
// whole.
QString afterMark(const QString &output)
{
    const QString mark = QLatin1Char('\n') + QLatin1String(kListingMark) + QLatin1Char('\n');
    const qsizetype at = output.lastIndexOf(mark);
    return at < 0 ? output : output.mid(at + mark.size());
}
}

QString GrokModelsCommand::script()
{
    // The first echo ends any unfinished line, so the mark has the line break before it that
    // afterMark() looks for. exec makes the tool's exit code the script's own; 127 reports that no
    // tool was found.
    return QStringLiteral("BIN=\"${QRVN_OVERRIDE_GROK:-}\"\n"
                          "if [ -z \"$BIN\" ] || [ ! -x \"$BIN\" ]; then BIN=$(")
         + LoginShell::withoutAliasOrFunction(QStringLiteral("grok"))
         + QStringLiteral("command -v grok 2>/dev/null); fi\n"
                          "if [ -n \"$BIN\" ]; then echo; echo ")
         + QLatin1String(kListingMark)
         + QStringLiteral("; exec \"$BIN\" models 2>/dev/null; fi\n"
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
    // A caller's `run` replaces the real shell but receives the same script and environment.
    const ProcessRunner::Result result =
        run ? run(script(), extra) : runShell(script(), extra);
    if (result.timedOut || result.exitCode != 0)
        return std::nullopt;
    return GrokModelsParser::parse(afterMark(result.stdOut));
}
