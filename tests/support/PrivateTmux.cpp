/*
 * Gives a test its own tmux servers by keeping their sockets in a folder of the test. The
 * constructor writes a wrapper script named "tmux" that sets this folder and then runs the real
 * program; applyTo() puts it first in a manager's PATH. run() calls the real program directly with
 * the same folder, and the destructor ends the servers found there.
 */
#include "PrivateTmux.h"

#include "SessionManager.h"
#include "TestHome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <unistd.h>

namespace {
// Written near the top of each wrapper, so that realTmux() can tell one from the real program.
const char kMarker[] = "# private tmux of a test\n";

QProcessEnvironment withoutOuterTmux(const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A test run inside tmux must not talk to the server it runs in.
    env.remove(QStringLiteral("TMUX"));
    env.remove(QStringLiteral("TMUX_PANE"));
    env.insert(QStringLiteral("TMUX_TMPDIR"), folder);
    return env;
}
}

QString PrivateTmux::realTmux()
{
    const QStringList dirs = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : dirs) {
        const QString candidate = dir + QStringLiteral("/tmux");
        const QFileInfo info(candidate);
        if (!info.isFile() || !info.isExecutable())
            continue;
        // Skips a wrapper already in PATH: a new wrapper running it would have its own socket
        // folder replaced by that one's.
        QFile file(candidate);
        if (file.open(QIODevice::ReadOnly) && file.read(256).contains(kMarker))
            continue;
        return info.canonicalFilePath();
    }
    return {};
}

PrivateTmux::PrivateTmux(const QString &name, bool defaultOnly)
    : m_real(realTmux())
{
    if (m_real.isEmpty())
        return;
    // Sockets live in <folder>/tmux-<uid>/; a short path keeps them under the 108 bytes a
    // socket address holds.
    m_folder = TestHome::makeDir(name);
    m_bin = m_folder + QStringLiteral("/bin");
    QDir().mkpath(m_bin);
    QFile wrapper(m_bin + QStringLiteral("/tmux"));
    if (!wrapper.open(QIODevice::WriteOnly)) {
        // An empty m_real marks the fixture as unusable: run() then returns -1 and killServers()
        // does nothing.
        m_real.clear();
        return;
    }
    const QByteArray folder = m_folder.toLocal8Bit();
    QByteArray script = "#!/bin/sh\n";
    script += kMarker;
    script += "unset TMUX TMUX_PANE\n";
    // Here a non-empty TMUX_TMPDIR of the caller is kept and the folder only fills the gap;
    // otherwise the folder always wins.
    if (defaultOnly)
        script += "TMUX_TMPDIR=\"${TMUX_TMPDIR:-" + folder + "}\"\n";
    else
        script += "TMUX_TMPDIR='" + folder + "'\n";
    // exec lets tmux take the shell's place, so the caller gets its exit code and signals reach
    // it. The quoted "$@" keeps arguments with spaces whole.
    script += "export TMUX_TMPDIR\nexec '" + m_real.toLocal8Bit() + "' \"$@\"\n";
    wrapper.write(script);
    wrapper.close();
    wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

PrivateTmux::~PrivateTmux()
{
    killServers();
}

// Returns tmux's exit code, or -1 when there is no tmux, it fails to start, crashes or takes over
// 20 seconds. The output holds stdout and stderr together.
int PrivateTmux::run(const QStringList &arguments, QString *output) const
{
    if (m_real.isEmpty())
        return -1;
    QProcess tmux;
    tmux.setProcessEnvironment(withoutOuterTmux(m_folder));
    tmux.setProcessChannelMode(QProcess::MergedChannels);
    tmux.start(m_real, arguments);
    if (!tmux.waitForFinished(20000)) {
        tmux.kill();
        tmux.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(tmux.readAll());
    return tmux.exitStatus() == QProcess::NormalExit ? tmux.exitCode() : -1;
}

QStringList PrivateTmux::sessions() const
{
    QString out;
    // tmux also fails when no server is running, which gives an empty list here.
    if (run({QStringLiteral("list-sessions"), QStringLiteral("-F"), QStringLiteral("#{session_name}")}, &out) != 0)
        return {};
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void PrivateTmux::applyTo(SessionManager &manager) const
{
    SessionManager::Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        environment.insert(key, system.value(key));
    // First in PATH, so a plain "tmux" finds the wrapper before the real program.
    if (!m_bin.isEmpty())
        environment.insert(QStringLiteral("PATH"), m_bin + QLatin1Char(':') + system.value(QStringLiteral("PATH")));
    manager.setParentEnvironment(environment);
}

void PrivateTmux::killServers() const
{
    if (m_real.isEmpty())
        return;
    const QString sockets = m_folder + QStringLiteral("/tmux-%1").arg(::getuid());
    // Sockets are not regular files, so QDir::System is needed to list them. Each one belongs to a
    // server, also those started under another socket name, and -S addresses it by path.
    QDirIterator it(sockets, QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext())
        run({QStringLiteral("-S"), it.next(), QStringLiteral("kill-server")});
}
