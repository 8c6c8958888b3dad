#pragma once
// Checks one saved host without a prompt: a single batch-mode ssh line runs a short script
// in the host account's login shell, which prints, between two marker lines, the system,
// the agent tools and tmux, and whether host mode is installed and answering. The newest
// successful report of each host goes to RemoteHostReportCache.

#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostReport.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QObject;

namespace RemoteHostProbe {
struct Outcome
{
    std::optional<RemoteHostReport> report; // present: ok
    QString failure;                         // one line, when there is no report
    bool ok() const { return report.has_value(); }
};

// "claude", "codex", "grok", "tmux": the agents by their ids, then tmux.
const QStringList &toolNames();

// Completion runs exactly once on the thread of `context` (main when null): at once,
// before run returns, for an entry that fails validation; otherwise after ssh ended.
void run(const RemoteHost &host, double timeoutSeconds, QObject *context,
         std::function<void(const Outcome &)> completion);
// The arguments after the ssh program; none (with the entry's validation text) for an
// entry that must not reach ssh.
std::optional<QStringList> sshArguments(const RemoteHost &host, const QString &home, QString *refusal = nullptr);
QString script(const QString &hostAppPath);
// None when the output lacks the begin and end marker lines.
std::optional<RemoteHostReport> parse(const QString &output);
std::optional<RemoteHostReport::HostModeCheck> parseHostMode(const QMap<QString, QString> &values,
                                                              const QString &appPath);
std::optional<QString> parseHostFingerprint(const QMap<QString, QString> &values);
// The failure text for a run whose output held no report.
QString failureText(bool timedOut, const QString &stdErr, int exitCode);
}
