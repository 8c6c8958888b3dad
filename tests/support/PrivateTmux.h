#pragma once
// tmux servers of a test's own: a `tmux` first on the PATH that runs the real tmux with
// its sockets in a folder of the test, so that no test reaches the owner's server. The PATH
// reaches every child (terminal tabs, workspace shells, the application an X test starts).
// Every server in that folder is ended when the object goes.

#include <QString>
#include <QStringList>

class SessionManager;

class PrivateTmux
{
public:
    // `name`: a folder made in the temporary home. With `defaultOnly`, a TMUX_TMPDIR, -L or
    // -S that a caller gives still wins; otherwise every call lands in the folder.
    explicit PrivateTmux(const QString &name, bool defaultOnly = false);
    ~PrivateTmux();
    PrivateTmux(const PrivateTmux &) = delete;
    PrivateTmux &operator=(const PrivateTmux &) = delete;

    // False where tmux is not installed; nothing is written then.
    bool isAvailable() const { return !m_real.isEmpty(); }
    // The folder that holds the wrapper, to put first on a PATH.
    QString binDirectory() const { return m_bin; }
    // The real tmux on this folder's default socket; the exit code (-1: did not run) and,
    // in `output`, what it printed.
    int run(const QStringList &arguments, QString *output = nullptr) const;
    // The names of the sessions of this folder's default server; empty when none runs.
    QStringList sessions() const;
    // The process environment with the wrapper first on PATH, for a session manager's tabs.
    void applyTo(SessionManager &manager) const;
    // Ends every server whose socket lies in the folder.
    void killServers() const;

    // The real tmux on PATH, skipping wrappers of this class; empty when there is none.
    static QString realTmux();

private:
    QString m_folder;
    QString m_bin;
    QString m_real;
};
