#pragma once
// The real tmux on the default server of a socket folder of the test's (TMUX_TMPDIR), as
// the far side of a remote tab sees it: its exit code (-1 when it did not end normally)
// and, in `output`, what it printed.

#include <QProcess>
#include <QString>
#include <QStringList>

inline int tmuxAt(const QString &tmuxDir, const QStringList &arguments, QString *output = nullptr)
{
    QProcess tmux;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMUX_TMPDIR"), tmuxDir);
    env.remove(QStringLiteral("TMUX"));
    tmux.setProcessEnvironment(env);
    tmux.start(QStringLiteral("tmux"), arguments);
    tmux.waitForFinished(10000);
    if (output)
        *output = QString::fromUtf8(tmux.readAllStandardOutput());
    return tmux.exitStatus() == QProcess::NormalExit ? tmux.exitCode() : -1;
}
