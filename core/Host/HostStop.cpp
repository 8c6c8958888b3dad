#include "Host/HostStop.h"

#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Platform/DescriptorWrite.h"
#include "ProcessRunner.h"
#include "ProductIdentity.h"
#include "ShellQuote.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// How long the command waits for any byte from the host. Tests shorten it.
int replyTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("QRVN_HOST_STOP_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : 15000;
}

// The refusal's "error" as text: "?" when there is none, a non-text value as its JSON.
QByteArray errorText(const QJsonValue &error)
{
    if (error.isString())
        return error.toString().toUtf8();
    if (error.isUndefined() || error.isNull())
        return "?";
    const QByteArray wrapped = QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// The host's word on which tmux sessions its shells run in, each checked to be a name
// the shells' launch line can make (a folder's name in tmux's alphabet and a short hash):
// nothing else goes to tmux.
QStringList tmuxShells(const QJsonObject &result)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_-]{1,200}-[0-9a-f]{6}$"));
    QStringList names;
    for (const QJsonValue &value : result.value(QStringLiteral("tmux_shells")).toArray()) {
        if (value.isString() && name.match(value.toString()).hasMatch())
            names << value.toString();
    }
    return names;
}

// What stays behind after the stop, and how to end it; with --end-shells, ended here.
QByteArray shellsText(const QStringList &shells, bool end)
{
    if (shells.isEmpty())
        return {};
    if (end) {
        QStringList ended;
        const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
        for (const QString &shell : shells) {
            if (tmux.isEmpty())
                break;
            // "=" asks tmux for this exact name, not the first one it begins.
            // Its complaint about a session already gone is not the owner's business.
            const ProcessRunner::Result killed = ProcessRunner::runAndWait(
                tmux, {QStringLiteral("kill-session"), QStringLiteral("-t"), QLatin1Char('=') + shell},
                std::nullopt, std::nullopt, 10.0);
            if (killed.exitCode == 0)
                ended << shell;
        }
        return "Ended its shells in tmux: " + ended.join(QStringLiteral(", ")).toUtf8()
             + (ended.size() < shells.size() ? " (the others had ended already)" : "") + "\n";
    }
    QByteArray text = "Its shells keep running in tmux, where the next host reattaches them: "
                    + shells.join(QStringLiteral(", ")).toUtf8() + "\nEnd them with:";
    // The exact name: for a shell that has ended by the time the owner runs this, tmux
    // would take the bare name as the start of another session's and end that one.
    for (const QString &shell : shells)
        text += " tmux kill-session -t " + ShellQuote::word(QLatin1Char('=') + shell).toUtf8() + ";";
    text.chop(1);
    return text + "\n(or stop the host with: quorvane host-stop --end-shells)\n";
}

[[noreturn]] void finish(FILE *stream, const QByteArray &text, int status)
{
    std::fputs(text.constData(), stream);
    std::fflush(stream);
    std::exit(status);
}
} // namespace

QString HostStop::requester(const QStringList &arguments, qint64 parentPid)
{
    const qsizetype by = arguments.indexOf(QStringLiteral("--by"));
    if (by >= 0 && by + 1 < arguments.size())
        return arguments.at(by + 1);
    return QStringLiteral("host-stop (pid %1)").arg(parentPid);
}

// The stop command keeps the default process mode, as the windowed application does.
void HostStop::run(const QStringList &arguments)
{
    const QString by = requester(arguments, qint64(::getppid()));
    const QString configDir = ProductIdentity::current().configDirPath();
    const std::optional<QString> token = HostToken::read(configDir);
    const std::optional<HostSocketPath::Connection> socket = token ? HostSocketPath::connect() : std::nullopt;
    if (!socket)
        finish(stderr, "Quorvane host is not running.\n", 2);
    const int fd = socket->fd;
    const int timeoutMs = replyTimeoutMs();
    const timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    if (const std::optional<HostAuth::Refusal> refused = HostAuth::authenticate(fd, *token, timeoutMs)) {
        switch (refused->kind) {
        case HostAuth::Refusal::Kind::closed:
            finish(stderr, "lost the host connection\n", 1);
        case HostAuth::Refusal::Kind::timedOut:
            finish(stderr, "the host did not answer\n", 1);
        case HostAuth::Refusal::Kind::refused:
            finish(stderr, "host refused: " + refused->text.toUtf8() + "\n", 1);
        case HostAuth::Refusal::Kind::unproven:
            finish(stderr, refused->text.toUtf8() + "\n", 1);
        }
    }
    const QByteArray requests
        = HostProtocol::encode({{QStringLiteral("id"), 1},
                                  {QStringLiteral("op"), QStringLiteral("hello")},
                                  {QStringLiteral("protocol"), HostProtocol::version},
                                  {QStringLiteral("client"), QStringLiteral("host-stop")}})
          + HostProtocol::encode({{QStringLiteral("id"), 2}, {QStringLiteral("op"), QStringLiteral("host.stop")},
                                  {QStringLiteral("by"), by}});
    if (!DescriptorWrite::writeAll(fd, requests))
        finish(stderr, "lost the host connection\n", 1);

    HostProtocol::LineSplitter splitter;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            finish(stderr, "the host did not answer\n", 1);
        for (const QByteArray &line : splitter.append(buffer.data(), n)) {
            const std::optional<QJsonObject> reply = HostProtocol::decode(line);
            if (!reply || HostProtocol::integer(reply->value(QStringLiteral("id"))) != 2)
                continue; // the hello reply, events
            if (reply->value(QStringLiteral("ok")) == QJsonValue(true)) {
                const QStringList shells = tmuxShells(reply->value(QStringLiteral("result")).toObject());
                finish(stdout,
                       "Quorvane host is stopping (systemd restarts it where its user unit is installed).\n"
                           + shellsText(shells, arguments.contains(QStringLiteral("--end-shells"))),
                       0);
            }
            finish(stderr, "host refused: " + errorText(reply->value(QStringLiteral("error"))) + "\n", 1);
        }
    }
}
