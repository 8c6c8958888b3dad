#pragma once
// The command line of a local session: the agent's arguments by role, the launch segment
// that starts the agent, and the text the login shell runs with "-c" (cd into the folder,
// the agent, a report of the agent's exit, then an interactive login shell; or a tmux
// session for a plain shell tab). Every word we put into it is single-quoted.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

class AgentProvider;

namespace SessionLaunchCommand {
using Environment = QMap<QString, QString>;

// The provider's live-status arguments after `args`, unless their first is already there.
QStringList addingLiveStatus(const QStringList &args, const AgentProvider &agent, const QUuid &sessionID);

QString buildAgentLaunchSegment(const AgentProvider &agent, const QString &launchCmd,
                                const QStringList &launchArgs, const std::optional<QString> &initialPrompt,
                                const std::optional<QString> &launchBanner, const Environment &launchEnv);

// The folder's name in tmux's alphabet and a short hash of the whole path, so that two
// projects whose folders share a name get sessions of their own.
QString tmuxSessionName(const QString &folder);

// What the shell prints when the agent ended: a private OSC sequence that the terminal
// does not show, carrying the session's nonce and the exit status.
QString exitReport(const QString &nonce);
// A fresh random nonce for exitReport.
QString makeExitNonce();

struct Input
{
    std::optional<QString> command; // a complete command, used as it stands
    std::optional<QString> folder;  // worktree, else project folder
    bool plainShell = false;        // the shell provider
    QString shell;                  // the login shell's path
    QString launchSegment;          // empty when the agent's tool was not found
    QString exitNonce;              // for the exit report after the launch segment
    // Names of the tab's environment: a new tmux session gets each from the tab, not from
    // whichever process started the tmux server.
    QStringList environmentNames;
};
// The text for "-c", or none (then the shell starts as a plain login shell).
std::optional<QString> shellCommand(const Input &input);
// "-l", "-c", the command; "--login" without one.
QStringList shellArguments(const std::optional<QString> &command);
struct Process
{
    QString program;
    QStringList arguments;
};
// The owner's shell with shellArguments when it speaks POSIX sh, as our command lines
// do, the command keeping `inheritedPath` (the child's PATH) after the start-up files'
// own front (LoginShell::keepingPath); for any other shell (fish…) /bin/sh runs the
// command with the PATH that shell reports (SessionEnvironment::adoptLoginPath), and the
// command's last step starts it.
Process process(const QString &shell, const std::optional<QString> &command, const QString &inheritedPath);

// Finds exit reports in the terminal's output, also when one is split over chunks.
class ExitReportScanner
{
public:
    explicit ExitReportScanner(QString nonce);
    // The exit status of the first complete report in what has arrived so far, once.
    // No status (a report without a number, or an agent ended by a signal) is -1.
    std::optional<int> feed(const QByteArray &chunk);
    bool seen() const { return m_seen; }

private:
    QByteArray m_prefix;
    QByteArray m_carry;
    bool m_seen = false;
};
}
