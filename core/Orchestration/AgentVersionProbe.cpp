#include "Orchestration/AgentVersionProbe.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/LoginShell.h"
#include "Agent/Providers/LoginShellScript.h"
#include "ShellQuote.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace {
const QString kMarker = QStringLiteral("@@QRVN_AGENT@@");

AgentVersionProbe::Outcome outcome(const QStringList &lines)
{
    if (lines.contains(QStringLiteral("NOTFOUND")))
        return {};
    std::optional<qint32> exitCode;
    std::optional<QString> version;
    bool anyOutput = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("EXIT:"))) {
            const QString rest = line.mid(5);
            bool ok = false;
            // Digits with an optional sign only: toInt would also take surrounding blanks.
            static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
            const qint32 value = form.match(rest).hasMatch() ? rest.toInt(&ok) : 0;
            exitCode = ok ? std::optional<qint32>(value) : std::nullopt;
        } else if (line.startsWith(QLatin1String("VERSION:"))) {
            // One line of output each, standard output's before standard error's: the
            // version is the first line that carries one, whatever warnings surround it.
            const QString text = line.mid(8).trimmed();
            anyOutput = anyOutput || !text.isEmpty();
            if (!version && AgentVersionProbe::looksLikeVersion(text))
                version = text;
        }
    }
    if (exitCode == 0 && anyOutput && version)
        return {true, version};
    return {};
}

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}
}

QString AgentVersionProbe::envKey(const QString &agentID)
{
    QString key = agentID.toUpper();
    for (QChar &c : key) {
        if (!c.isLetterOrNumber())
            c = u'_';
    }
    return QStringLiteral("QRVN_OVERRIDE_") + key;
}

QString AgentVersionProbe::block(const QString &agentID, const QString &key, const QString &command)
{
    // The id and command come from our own providers, but every word we put into a shell
    // line is quoted all the same.
    return QStringLiteral("echo ") + ShellQuote::word(kMarker + agentID) + u'\n'
           + QStringLiteral("BIN=\"${") + key + QStringLiteral(":-}\"\n")
           // An alias or function of that name (often the tool itself with the owner's
           // favourite flags) would hide the executable: the question is asked without them.
           // A folder passes "-x" as well; a setting that names one (the tool's folder
           // instead of the tool) is passed over, as a launch passes it over.
           + QStringLiteral("if [ -z \"$BIN\" ] || [ ! -f \"$BIN\" ] || [ ! -x \"$BIN\" ]; then BIN=$(")
           + LoginShell::withoutAliasOrFunction(command) + QStringLiteral("command -v ") + ShellQuote::word(command)
           + QStringLiteral(" 2>/dev/null); fi\n")
           + QStringLiteral("if [ -n \"$BIN\" ]; then\n"
                            "  OUT=$(\"$BIN\" --version 2>/dev/null); CODE=$?\n"
                            // A tool that prints its version on standard error only is
                            // asked once more for that stream alone.
                            "  if [ -z \"$OUT\" ]; then OUT=$(\"$BIN\" --version 2>&1 >/dev/null); fi\n"
                            "  echo \"BIN:$BIN\"\n"
                            "  echo \"EXIT:$CODE\"\n"
                            "  printf '%s\\n' \"$OUT\" | sed 's/^/VERSION:/'\n"
                            "else\n"
                            "  echo \"NOTFOUND\"\n"
                            "fi\n");
}

bool AgentVersionProbe::looksLikeVersion(const QString &text)
{
    if (text.isEmpty() || graphemeCount(text) > 199)
        return false;
    for (QChar c : text) {
        if (c.isNumber())
            return true;
    }
    return false;
}

AgentVersionProbe::Outcomes AgentVersionProbe::parse(const QString &output, const QSet<QString> &knownAgentIDs)
{
    Outcomes result;
    std::optional<QString> current;
    QStringList lines;
    auto close = [&] {
        if (current && knownAgentIDs.contains(*current))
            result.insert(*current, outcome(lines));
    };
    for (const QString &line : output.split(u'\n')) {
        if (line.startsWith(kMarker)) {
            close();
            current = line.mid(kMarker.size());
            lines.clear();
        } else {
            lines.append(line);
        }
    }
    close();
    return result;
}

ProcessRunner::Result AgentVersionProbe::defaultRunShell(const QString &script,
                                                         const ProcessRunner::Environment &extraEnv,
                                                         double timeoutSeconds)
{
    return LoginShellScript::run(script, extraEnv, timeoutSeconds);
}

AgentVersionProbe::Outcomes AgentVersionProbe::probeAll(const Agents &agents, const Overrides &overrides,
                                                        const RunShell &runShell)
{
    QSet<QString> ids;
    // Start-up files may print without ending their line (a window title, a greeting made
    // with printf): the first marker must begin a line of its own, or its agent is lost.
    QString script = QStringLiteral("echo\n");
    ProcessRunner::Environment extra;
    for (const auto &agent : agents) {
        if (!agent || agent->binaryName().isEmpty())
            continue;
        const QString id = agent->id();
        const QString key = envKey(id);
        const std::optional<QString> path = overrides ? overrides(id) : AgentBinaryOverride::path(id);
        if (const std::optional<QString> expanded = LoginShellScript::overridePath(path))
            extra.insert(key, *expanded);
        script += block(id, key, agent->binaryName());
        ids.insert(id);
    }
    if (ids.isEmpty())
        return {};
    const ProcessRunner::Result result = runShell ? runShell(script, extra) : defaultRunShell(script, extra);
    return parse(result.stdOut, ids);
}
