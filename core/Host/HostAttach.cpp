#include "Host/HostAttach.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagStore.h"
#include "Host/HostAuth.h"
#include "Host/HostProtocol.h"
#include "Host/HostSocketPath.h"
#include "Host/HostToken.h"
#include "Platform/DescriptorWrite.h"
#include "ProductIdentity.h"

#include <QJsonObject>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// How long the host may take to prove itself.
constexpr int kAuthTimeoutMs = 10000;

[[noreturn]] void fail(const QString &message, const QString &code = QStringLiteral("no_host"))
{
    Diag::log(DiagLevel::error, QStringLiteral("host_attach_failed"), QStringLiteral("HostAttach"), message,
              {{QStringLiteral("code"), code}});
    Diag::store().flush();
    DescriptorWrite::writeAll(STDOUT_FILENO, HostProtocol::encode(HostProtocol::errorEvent(message, code)));
    std::exit(2);
}

// Copies from one descriptor to the other until either side ends.
void pump(int from, int to)
{
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !DescriptorWrite::writeAll(to, QByteArray::fromRawData(buffer.data(), n)))
            return;
    }
}
} // namespace

void HostAttach::run(const QStringList &)
{
    Diag::setProcess(Diag::Process::hostAttach);
    const QString configDir = ProductIdentity::current().configDirPath();
    const std::optional<QString> token = HostToken::read(configDir);
    if (!token)
        fail(QStringLiteral("no host token at ") + HostToken::path(configDir) + QStringLiteral(" \u2014 is `host` installed?"));
    const std::optional<HostSocketPath::Connection> socket = HostSocketPath::connect();
    if (!socket)
        fail(QStringLiteral("Quorvane host is not running (no socket at ") + HostSocketPath::expectedPath()
             + QLatin1Char(')'));
    const int fd = socket->fd;
    // The relay signs in for the client; a refusal reaches the client as the host's own
    // "unauthorized" would, so it shows why host mode is unavailable.
    if (const std::optional<HostAuth::Refusal> refused = HostAuth::authenticate(fd, *token, kAuthTimeoutMs)) {
        ::close(fd);
        fail(refused->text, QStringLiteral("unauthorized"));
    }
    // The client's end of input is passed on as the end of our sending side only: the
    // host's remaining replies still come back until it closes.
    std::thread([fd] {
        pump(STDIN_FILENO, fd);
        ::shutdown(fd, SHUT_WR);
    }).detach();
    pump(fd, STDOUT_FILENO);
    ::shutdown(fd, SHUT_RDWR);
    // The input thread may still be blocked reading; nothing is buffered in this process.
    std::_Exit(0);
}
