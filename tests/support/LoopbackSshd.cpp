#include "LoopbackSshd.h"

#include "Remote/RemoteCommand.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kSshd = QStringLiteral("/usr/sbin/sshd");

int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QString keygen(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-C", "qrvn-test", "-f", path});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("ssh-keygen failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return {};
}
} // namespace

QString LoopbackSshd::userName()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

LoopbackSshd::LoopbackSshd(const QString &dir) : m_dir(dir)
{
    QDir().mkpath(dir);
}

LoopbackSshd::~LoopbackSshd()
{
    if (m_sshd.state() != QProcess::NotRunning) {
        m_sshd.terminate();
        if (!m_sshd.waitForFinished(5000)) {
            m_sshd.kill();
            m_sshd.waitForFinished(5000);
        }
    }
}

QString LoopbackSshd::start(const QMap<QString, QString> &sessionEnvironment, bool alsoIpv6)
{
    if (!QFile::exists(kSshd) || QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        return QStringLiteral("sshd or ssh is not installed (scripts/install-deps.sh installs them)");
    if (::getuid() == 0) {
        // sshd refuses to start as root without its privilege separation folder, which
        // only its system service would otherwise create.
        ::mkdir("/run/sshd", 0755);
    }
    const QString hostKey = m_dir + QStringLiteral("/host_key");
    const QString clientKey = m_dir + QStringLiteral("/client_key");
    for (const QString &key : {hostKey, clientKey}) {
        if (!QFile::exists(key)) {
            if (const QString error = keygen(key); !error.isEmpty())
                return error;
        }
    }
    const QString authorized = m_dir + QStringLiteral("/authorized_keys");
    QFile::remove(authorized);
    if (!QFile::copy(clientKey + QStringLiteral(".pub"), authorized))
        return QStringLiteral("cannot write authorized_keys");

    QString setEnv;
    for (auto it = sessionEnvironment.constBegin(); it != sessionEnvironment.constEnd(); ++it)
        setEnv += QStringLiteral(" \"%1=%2\"").arg(it.key(), it.value());

    QString lastError;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        QStringList config{
            QStringLiteral("Port %1").arg(m_port),
            QStringLiteral("ListenAddress 127.0.0.1"),
            QStringLiteral("HostKey ") + hostKey,
            QStringLiteral("AuthorizedKeysFile ") + authorized,
            QStringLiteral("PidFile none"),
            QStringLiteral("UsePAM no"),
            QStringLiteral("StrictModes no"),
            QStringLiteral("PermitRootLogin prohibit-password"),
            QStringLiteral("PasswordAuthentication no"),
            QStringLiteral("KbdInteractiveAuthentication no"),
            QStringLiteral("AllowUsers ") + userName(),
            QStringLiteral("LogLevel INFO"),
        };
        if (alsoIpv6)
            config << QStringLiteral("ListenAddress ::1");
        if (!setEnv.isEmpty())
            config << QStringLiteral("SetEnv") + setEnv;
        QFile file(m_dir + QStringLiteral("/sshd_config"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("cannot write sshd_config");
        file.write(config.join(QLatin1Char('\n')).toUtf8() + '\n');
        file.close();

        m_sshd.setProcessChannelMode(QProcess::SeparateChannels);
        m_sshd.setStandardErrorFile(m_dir + QStringLiteral("/sshd.log"));
        m_sshd.start(kSshd, {"-D", "-e", "-f", m_dir + QStringLiteral("/sshd_config")});
        if (!m_sshd.waitForStarted(10000))
            return QStringLiteral("sshd did not start: ") + m_sshd.errorString();
        // Ready once its log says so; an occupied port makes it exit instead.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_sshd.state() == QProcess::Running
               && !log().contains(QStringLiteral("Server listening")))
            QThread::msleep(20);
        if (m_sshd.state() == QProcess::Running && log().contains(QStringLiteral("Server listening")))
            return {};
        lastError = log();
        m_sshd.kill();
        m_sshd.waitForFinished(5000);
    }
    return QStringLiteral("sshd did not listen: ") + lastError;
}

QStringList LoopbackSshd::sshArguments(const QString &remoteCommand) const
{
    return {"-F", "/dev/null",
            "-p", QString::number(m_port),
            "-i", m_dir + QStringLiteral("/client_key"),
            "-o", "BatchMode=yes",
            "-o", "IdentitiesOnly=yes",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR",
            userName() + QStringLiteral("@127.0.0.1"),
            remoteCommand};
}

bool LoopbackSshd::listensOnIpv6() const
{
    return log().contains(QStringLiteral("Server listening on ::1 port"));
}

QString LoopbackSshd::log() const
{
    QFile file(m_dir + QStringLiteral("/sshd.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll());
}

QString LoopbackSshd::clientKeyPath() const
{
    return m_dir + QStringLiteral("/client_key");
}

QString LoopbackSshd::knownHostsPath() const
{
    return m_dir + QStringLiteral("/known_hosts");
}

bool LoopbackSshd::trustServerKey() const
{
    QFile known(knownHostsPath());
    if (!known.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return known.write(QStringLiteral("[127.0.0.1]:%1 %2\n").arg(m_port).arg(hostPublicKey()).toUtf8()) > 0;
}

QString LoopbackSshd::sshWrapper() const
{
    const QString config = m_dir + QStringLiteral("/ssh_config");
    QFile configFile(config);
    if (configFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        configFile.write(QStringLiteral("UserKnownHostsFile %1\nGlobalKnownHostsFile /dev/null\nLogLevel ERROR\n")
                             .arg(knownHostsPath())
                             .toUtf8());
        for (const QString &alias : m_aliases) {
            configFile.write(QStringLiteral("\nHost %1\n    HostName 127.0.0.1\n    Port %2\n    User %3\n"
                                            "    IdentityFile %4\n    IdentitiesOnly yes\n")
                                 .arg(alias)
                                 .arg(m_port)
                                 .arg(userName(), clientKeyPath())
                                 .toUtf8());
            for (const QString &line : m_aliasLines.value(alias))
                configFile.write("    " + line.toUtf8() + '\n');
        }
        configFile.close();
    }
    const QString wrapper = m_dir + QStringLiteral("/ssh");
    QFile script(wrapper);
    if (script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        script.write("#!/bin/sh\nexec /usr/bin/ssh -F '" + config.toUtf8() + "' \"$@\"\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return wrapper;
}

QString LoopbackSshd::hostPublicKey() const
{
    QFile file(m_dir + QStringLiteral("/host_key.pub"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList words = QString::fromUtf8(file.readAll()).split(QLatin1Char(' '));
    return words.size() >= 2 ? words[0] + QLatin1Char(' ') + words[1] : QString();
}

RemoteHost LoopbackSshd::entry(const QString &name) const
{
    RemoteHost host;
    host.id = QUuid::createUuid();
    host.name = name;
    host.host = QStringLiteral("127.0.0.1");
    host.port = m_port;
    host.user = userName();
    host.identityFile = clientKeyPath();
    return host;
}

RemoteHost LoopbackSshd::aliasEntry(const QString &alias)
{
    return aliasEntry(alias, m_aliasLines.value(alias));
}

RemoteHost LoopbackSshd::aliasEntry(const QString &alias, const QStringList &extraLines)
{
    if (!m_aliases.contains(alias))
        m_aliases << alias;
    m_aliasLines.insert(alias, extraLines);
    sshWrapper();
    RemoteHost host;
    host.id = QUuid::createUuid();
    host.name = alias;
    host.host = alias;
    return host;
}

RemoteHost LoopbackSshd::strangerEntry() const
{
    const QString dir = m_dir + QStringLiteral("/stranger-key");
    QDir().mkpath(dir);
    // A fresh key each time: ssh-keygen would not overwrite the last one.
    QFile::remove(dir + QStringLiteral("/k"));
    QFile::remove(dir + QStringLiteral("/k.pub"));
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {"-q", "-t", "ed25519", "-N", "", "-f", dir + QStringLiteral("/k")});
    keygen.waitForFinished(30000);
    RemoteHost stranger = entry(QStringLiteral("stranger"));
    stranger.identityFile = dir + QStringLiteral("/k");
    return stranger;
}

void LoopbackSshd::endSharedConnection(const RemoteHost &entry)
{
    const RemoteCommand::SshLine line = RemoteCommand::sshLine(entry, {QStringLiteral("-O"), QStringLiteral("exit")},
                                                               QStringLiteral("true"), QDir::homePath());
    QProcess ssh;
    ssh.start(RemoteCommand::sshProgram(), line.arguments);
    ssh.waitForFinished(10000);
}
