#pragma once
// A host link through the system's ssh client, which runs the relay on the far machine.
// The child runs in its own session with three pipes; one thread reads its stdout and
// stderr and notices its exit. The end is reported once both stdout has ended and the
// child has exited, with the last line ssh printed on stderr (none when it printed
// nothing). close() asks the child to stop with SIGTERM only: a shared connection's
// master has left the child's group, so other links to the host live on.

#include "Remote/HostTransport.h"

#include <QMap>
#include <QStringList>

#include <memory>

class SerialQueue;

class SSHHostTransport : public HostTransport
{
public:
    // `program` is the ssh executable; `arguments` follow it. The child gets the ssh
    // environment of the remote tabs (RemoteCommand::sshEnvironment), not the whole
    // application environment.
    SSHHostTransport(const QString &program, const QStringList &arguments);
    SSHHostTransport(const QString &program, const QStringList &arguments, const QMap<QString, QString> &environment);
    ~SSHHostTransport() override;

    QStringList arguments() const { return m_arguments; }
    QMap<QString, QString> environment() const { return m_environment; }
    std::optional<QString> start(DataHandler onData, CloseHandler onClose) override;
    void write(const QByteArray &data) override;
    void close() override;

    // The reason an end carries: the last non-blank line of the stderr tail, or one of the
    // two key reasons below when ssh refused the host's key (its last line, "Host key
    // verification failed.", is the same for a changed key and for a key never met).
    static std::optional<QString> reasonFromStderr(const QByteArray &tail);
    static QString keyChangedReason();
    static QString keyUnknownReason();
    static QString lastLine(const QString &text);
    static constexpr int stderrTailBytes = 4096;

    struct Shared;

private:
    QString m_program;
    QStringList m_arguments;
    QMap<QString, QString> m_environment;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<SerialQueue> m_writeQueue;
};
