#include "PrivateTmux.h"
#include "ProcessScan.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/TestHost.h"

#include <QByteArray>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::optional<PrivateTmux> tmux;
    auto beforeApplication = [&tmux] {
        // Code that must refuse real user resources under test (keychain reads, uploads)
        // asks this flag, so it is up before the first of our objects is made.
        TestHost::setActive(true);
        // Terminal tabs of a folder start tmux: every server of this process runs on
        // sockets of its own, never on the owner's (also when the tests run inside tmux),
        // and ends with the process.
        for (const char *name : {"TMUX", "TMUX_PANE", "TMUX_TMPDIR"})
            unsetenv(name);
        tmux.emplace(QStringLiteral("tmux"), true);
        if (tmux->isAvailable()) {
            const QByteArray path = (tmux->binDirectory() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit();
            setenv("PATH", path.constData(), 1);
        }
    };
    auto afterClasses = [&tmux] {
        tmux.reset();
        // Daemons that agents started under the temporary home (Codex's app-server) are in
        // sessions of their own and outlive their tabs; they end with the test process.
        const QByteArray homePath = TestHome::path().toUtf8();
        for (const int pid : ProcessScan::withEnvironmentEntry("HOME=" + homePath)
                                 + ProcessScan::withEnvironmentPrefix("HOME=" + homePath + '/')) {
            if (pid != ::getpid())
                ::kill(pid, SIGKILL);
        }
    };
    return TestRegistry::run(argc, argv, beforeApplication, afterClasses);
}
