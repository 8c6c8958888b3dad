/*
 * Asks a host about itself in one ssh round trip and turns the printed text into a report. run()
 * gets its command line from sshArguments(), which wraps the text of script(), and hands the
 * captured output to parse(). Script and parser share a vocabulary of key=value lines between two
 * markers, so a key renamed in one must be renamed in the other. A parsed report is cached before
 * the completion sees it; without one, failureText() chooses the words for the owner.
 */
#include "Remote/RemoteHostProbe.h"

#include "Host/HostProtocol.h"
#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/UserHome.h"
#include "ProcessRunner.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
// script() spells both markers out inside its shell text instead of using these constants, so a
// change here must be made there too, or parse() finds no report.
const QString kBegin = QStringLiteral("__QRVN_PROBE_BEGIN__");
const QString kEnd = QStringLiteral("__QRVN_PROBE_END__");
// The version offered in the hello request. RemoteHostReport.cpp judges the answer against a
// constant of its own, so the two have to move together.
constexpr int kProtocol = 1;


// Folds a missing key and an empty value into none: the script prints "tool.codex.path=" for a
// tool it did not find, and that must not read as a path.
std::optional<QString> nonEmpty(const QMap<QString, QString> &values, const QString &key)
{
    const auto it = values.constFind(key);
    if (it == values.constEnd() || it->isEmpty())
        return std::nullopt;
    return *it;
}

bool isInteger(const QJsonValue &value)
{
    return HostProtocol::integer(value).has_value();
}
}

// This order is also the order of the tools in the report. The names go unquoted into the script's
// for loop, so each must be a plain shell word.
const QStringList &RemoteHostProbe::toolNames()
{
    static const QStringList names{QStringLiteral("claude"), QStringLiteral("codex"), QStringLiteral("grok"),
                                   QStringLiteral("tmux")};
    return names;
}

// Builds one line of shell statements. The agent tools read /dev/null, so one that wants input
// meets end of file instead of waiting, and head keeps a single version line, because parse()
// could take a second one for a key of its own. hostmode.hello is printed only after an executable
// was found.
QString RemoteHostProbe::script(const QString &hostAppPath)
{
    const QString app = ModelIdentifierRules::trimSpacesAndTabs(hostAppPath);
    // Goes to host-attach on standard input as one line:
    // {"id":1,"op":"hello","protocol":1,"client":"probe"}.
    const QString hello = QStringLiteral("{\"id\":1,\"op\":\"hello\",\"protocol\":%1,\"client\":\"probe\"}").arg(kProtocol);
    // Every value line goes out through printf: the echo of zsh (the usual login shell)
    // and of dash reads backslashes as escapes, so a tool's version or a path holding
    // "\c" cut its line short and the next key ran into it, and "\n" made up a key.
    QStringList pieces{
        // The first "echo" ends a line the login shell's start-up files left open, so that
        // the mark stands on a line of its own. The distribution's version where there is
        // one, else the kernel's release.
        QStringLiteral("echo; echo __QRVN_PROBE_BEGIN__; printf '%s\\n' \"home=$HOME\" \"shell=$SHELL\" "
                       "\"os=$(uname -s 2>/dev/null)\" "
                       "\"osver=$( (. /etc/os-release 2>/dev/null; [ -n \"$VERSION_ID\" ] && printf '%s\\n' \"$VERSION_ID\") "
                       "|| uname -r 2>/dev/null)\" \"arch=$(uname -m 2>/dev/null)\"; "),
        QStringLiteral("for t in ") + toolNames().join(QLatin1Char(' ')) + QStringLiteral("; do "),
        QStringLiteral("p=$(command -v \"$t\" 2>/dev/null); "),
        QStringLiteral("if [ -n \"$p\" ]; then "),
        QStringLiteral("if [ \"$t\" = tmux ]; then v=$(tmux -V 2>/dev/null | head -n 1); "),
        QStringLiteral("else v=$(\"$p\" --version </dev/null 2>/dev/null | head -n 1); fi; "),
        QStringLiteral("printf '%s\\n' \"tool.$t.path=$p\" \"tool.$t.version=$v\"; "),
        QStringLiteral("else echo \"tool.$t.path=\"; fi; done; "),
        QStringLiteral("printf '%s\\n' ") + RemoteCommand::quote(QStringLiteral("hostmode.app=") + app) + QStringLiteral("; "),
        QStringLiteral("exe=") + RemoteCommand::hostExecutableWord(app) + QStringLiteral("; "),
        QStringLiteral("if [ -x \"$exe\" ]; then printf '%s\\n' \"hostmode.exe=$exe\"; "),
        QStringLiteral("r=$(printf '%s\\n' ") + RemoteCommand::quote(hello)
            + QStringLiteral(" | \"$exe\" host-attach 2>/dev/null | head -n 1); "),
        QStringLiteral("printf '%s\\n' \"hostmode.hello=$r\"; else echo \"hostmode.exe=\"; fi; "),
        QStringLiteral("echo __QRVN_PROBE_END__"),
    };
    return pieces.join(QString());
}

std::optional<QStringList> RemoteHostProbe::sshArguments(const RemoteHost &host, const QString &home, QString *refusal)
{
    // BatchMode makes ssh fail where it would otherwise ask for a password, which nobody could
    // answer here. ConnectTimeout limits the connecting to 8 seconds; the run as a whole is
    // limited by the timeout given to run().
    const RemoteCommand::SshLine line = RemoteCommand::sshLine(
        host,
        {QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-o"), QStringLiteral("ConnectTimeout=8")},
        RemoteCommand::loginShellPrefix() + RemoteCommand::quote(script(host.effectiveHostAppPath())), home);
    if (!line.ok()) {
        if (refusal)
            *refusal = line.refusal;
        return std::nullopt;
    }
    return line.arguments;
}

// Goes from the most telling cause to the least: a timeout outranks whatever ssh printed, then
// come ssh's own words, and the bare exit code is the last resort.
QString RemoteHostProbe::failureText(bool timedOut, const QString &stdErr, int exitCode)
{
    if (timedOut)
        return QStringLiteral("Timed out talking to the host");
    // ssh ends its lines with CR LF when it reports on a terminal-less run.
    const QString message = QString(stdErr).remove(QLatin1Char('\r')).trimmed();
    if (!message.isEmpty())
        return message;
    // ssh keeps 255 for its own errors and otherwise passes on the remote command's status, so a
    // silent 127 becomes "Probe failed (exit 127)".
    if (exitCode == 255)
        return QStringLiteral("Could not connect (ssh exit 255)");
    return QStringLiteral("Probe failed (exit ") + QString::number(exitCode) + QLatin1Char(')');
}

void RemoteHostProbe::run(const RemoteHost &host, double timeoutSeconds, QObject *context,
                          std::function<void(const Outcome &)> completion)
{
    QString refusal;
    const std::optional<QStringList> arguments = sshArguments(host, UserHome::path(), &refusal);
    if (!arguments) {
        completion(Outcome{std::nullopt, refusal});
        return;
    }
    // Copied because the callback runs after this function has returned, when the caller's `host`
    // may be gone.
    const QUuid hostID = host.id;
    ProcessRunner::run(RemoteCommand::sshProgram(), *arguments, std::nullopt, std::nullopt, timeoutSeconds, context,
                       [hostID, completion](const ProcessRunner::Result &result) {
                           // The markers decide, not the exit status: a profile that fails
                           // after the script printed everything still gave a report.
                           if (std::optional<RemoteHostReport> report = parse(result.stdOut)) {
                               // Stored first, so a completion that reads the cache finds this
                               // report. A failed check stores nothing and leaves the earlier
                               // report in place.
                               RemoteHostReportCache::shared().store(hostID, *report);
                               completion(Outcome{report, QString()});
                               return;
                           }
                           completion(Outcome{std::nullopt,
                                              failureText(result.timedOut, result.stdErr, result.exitCode)});
                       });
}

std::optional<RemoteHostReport> RemoteHostProbe::parse(const QString &output)
{
    QString text = output;
    // A carriage return left at the end of a line would spoil the exact comparison with the
    // markers.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype begin = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (ModelIdentifierRules::trimSpacesAndTabs(lines[i]) == kBegin) {
            begin = i;
            break;
        }
    }
    if (begin < 0)
        return std::nullopt;
    // Output that stops before the end marker counts as no report; a partial one would show tools
    // not yet printed as not found.
    qsizetype end = -1;
    for (qsizetype i = begin + 1; i < lines.size(); ++i) {
        if (ModelIdentifierRules::trimSpacesAndTabs(lines[i]) == kEnd) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;

    QMap<QString, QString> values;
    for (qsizetype i = begin + 1; i < end; ++i) {
        // Only the first '=' splits, so "shell=/opt/a=b" gives the value "/opt/a=b". Lines without
        // one are skipped, and a repeated key keeps its last value.
        const qsizetype equals = lines[i].indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        values.insert(lines[i].left(equals), ModelIdentifierRules::trimSpacesAndTabs(lines[i].mid(equals + 1)));
    }

    RemoteHostReport report;
    report.home = nonEmpty(values, QStringLiteral("home"));
    report.shell = nonEmpty(values, QStringLiteral("shell"));
    report.os = nonEmpty(values, QStringLiteral("os"));
    report.osVersion = nonEmpty(values, QStringLiteral("osver"));
    report.arch = nonEmpty(values, QStringLiteral("arch"));
    for (const QString &name : toolNames()) {
        RemoteHostReport::Tool tool{name, nonEmpty(values, QStringLiteral("tool.") + name + QStringLiteral(".path")),
                                    std::nullopt};
        if (tool.path)
            tool.version = nonEmpty(values, QStringLiteral("tool.") + name + QStringLiteral(".version"));
        report.tools << tool;
    }
    const QString appPath = values.value(QStringLiteral("hostmode.app"), QStringLiteral("the configured path"));
    report.hostMode = parseHostMode(values, appPath);
    report.hostFingerprint = parseHostFingerprint(values);
    return report;
}

std::optional<RemoteHostReport::HostModeCheck> RemoteHostProbe::parseHostMode(const QMap<QString, QString> &values,
                                                                               const QString &appPath)
{
    using Check = RemoteHostReport::HostModeCheck;
    // A missing line leaves the state unknown and gives none, whereas an empty value is the
    // script's statement that no executable was found.
    const auto exe = values.constFind(QStringLiteral("hostmode.exe"));
    if (exe == values.constEnd())
        return std::nullopt;
    if (exe->isEmpty())
        return Check::notInstalled(appPath);
    const QString hello = values.value(QStringLiteral("hostmode.hello"));
    if (hello.isEmpty())
        return Check::notRunning(QStringLiteral("no answer"));
    const QJsonDocument document = QJsonDocument::fromJson(hello.toUtf8());
    // Text that is not JSON, and JSON that is not an object, is kept word for word so that the
    // owner can read what came back.
    if (!document.isObject())
        return Check::unexpected(hello);
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("event")) == QJsonValue(QStringLiteral("error"))) {
        const QJsonValue error = object.value(QStringLiteral("error"));
        const QJsonValue code = object.value(QStringLiteral("code"));
        return Check::notRunning(error.isString() ? error.toString()
                                 : code.isString() ? code.toString()
                                                   : QStringLiteral("error"));
    }
    const QJsonValue result = object.value(QStringLiteral("result"));
    const QJsonValue protocol = result.toObject().value(QStringLiteral("protocol"));
    // An "ok" without an integer protocol cannot be judged for compatibility:
    // {"ok":true,"result":{}} falls through to the unexpected answer at the end.
    if (object.value(QStringLiteral("ok")) == QJsonValue(true) && result.isObject() && isInteger(protocol)) {
        const QJsonValue version = result.toObject().value(QStringLiteral("app_version"));
        const QJsonValue minimum = result.toObject().value(QStringLiteral("min_protocol"));
        // isInteger() has just shown that this holds a value. A host that names no integer
        // min_protocol is taken to speak this one version only, so protocol 3 alone gives the
        // range 3 to 3.
        const qint64 highest = *HostProtocol::integer(protocol);
        return Check::responding(version.isString() ? version.toString() : QStringLiteral("?"), highest,
                                 HostProtocol::integer(minimum).value_or(highest));
    }
    // A plain reply that carries an error text, without being an error event, also counts as not
    // running.
    if (object.value(QStringLiteral("error")).isString())
        return Check::notRunning(object.value(QStringLiteral("error")).toString());
    return Check::unexpected(hello);
}

// Reads the same hello line as parseHostMode() but does not ask for a protocol number. None means
// there was no successful answer; an empty string means the host answered without a fingerprint
// string.
std::optional<QString> RemoteHostProbe::parseHostFingerprint(const QMap<QString, QString> &values)
{
    const QString hello = values.value(QStringLiteral("hostmode.hello"));
    if (hello.isEmpty())
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(hello.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("ok")) != QJsonValue(true) || !object.value(QStringLiteral("result")).isObject())
        return std::nullopt;
    const QJsonValue fingerprint = object.value(QStringLiteral("result")).toObject().value(QStringLiteral("fingerprint"));
    return fingerprint.isString() ? fingerprint.toString() : QString();
}
