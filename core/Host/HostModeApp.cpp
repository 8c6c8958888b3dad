#include "Host/HostModeApp.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagLifecycle.h"
#include "Diagnostics/DiagStore.h"
#include "Host/FileLock.h"
#include "Host/HostAppDelegate.h"
#include "Host/HostLog.h"
#include "Host/HostMode.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
const QString kHostModeSubsystem = QStringLiteral("Host");
std::atomic<int> g_recordedExit{-1};

// The whole command line, program path included, as the kernel has it.
QString commandLine()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray raw = file.readAll();
    if (raw.endsWith('\0'))
        raw.chop(1);
    return QString::fromLocal8Bit(raw.replace('\0', ' '));
}

void exitWithoutReason()
{
    if (g_recordedExit.load() >= 0)
        return;
    HostLog::write(QStringLiteral("process exiting WITHOUT a recorded reason (exit() from elsewhere)"));
    Diag::log(DiagLevel::error, QStringLiteral("host_exit_unrecorded"), kHostModeSubsystem,
              QStringLiteral("host process exiting without a recorded reason (exit() from elsewhere)"));
    Diag::store().flush();
}
} // namespace

std::optional<int> HostModeApp::recordedExit()
{
    const int status = g_recordedExit.load();
    return status >= 0 ? std::optional<int>(status) : std::nullopt;
}

void HostModeApp::exitHost(int status, const QString &reason)
{
    HostLog::write(QStringLiteral("exit ") + QString::number(status) + QStringLiteral(": ") + reason);
    const bool abnormal = status != 0 && status != 75;
    Diag::log(abnormal ? DiagLevel::error : DiagLevel::info,
              abnormal ? QStringLiteral("host_exit_abnormal") : QStringLiteral("host_exit"), kHostModeSubsystem,
              QStringLiteral("host exiting with ") + QString::number(status) + QStringLiteral(": ") + reason,
              {{QStringLiteral("exit_code"), QString::number(status)}, {QStringLiteral("reason"), reason}});
    DiagLifecycle::shared().stop(QStringLiteral("host exit ") + QString::number(status),
                                 {{QStringLiteral("exit_code"), QString::number(status)}});
    Diag::store().flush();
    g_recordedExit.store(status);
    std::fflush(nullptr);
    ::_exit(status);
}

void HostModeApp::run(const QStringList &arguments)
{
    HostMode::setActive(true);
    Diag::setProcess(Diag::Process::host);
    const QString configDir = ProductIdentity::current().configDirPath();
    const QString lockPath = configDir + QStringLiteral("/host.lock");
    HostLog::write(QStringLiteral("starting: ") + commandLine());
    std::atexit(exitWithoutReason);

    const QString holderText = QStringLiteral("host pid ") + QString::number(::getpid());
    FileLock::Attempt attempt = FileLock::tryAcquire(lockPath, holderText, false);
    if (!attempt.lock && !attempt.error.isEmpty()) // no other holder: the file itself failed
        exitHost(70, QStringLiteral("cannot open ") + lockPath);
    if (!attempt.lock) {
        const QString holder = FileLock::holder(lockPath).value_or(QStringLiteral("?"));
        if (!arguments.contains(QStringLiteral("--wait-for-lock"))) {
            const QByteArray text = (QStringLiteral("Quorvane host is already running (") + holder
                                     + QStringLiteral(") — not starting a second one.\n"))
                                        .toUtf8();
            std::fputs(text.constData(), stderr);
            std::fflush(stderr);
            g_recordedExit.store(0);
            ::_exit(0);
        }
        HostLog::write(QStringLiteral("another host holds ") + lockPath + QStringLiteral(" (") + holder
                       + QStringLiteral(") — waiting for it to stop"));
        Diag::log(DiagLevel::warning, QStringLiteral("host_lock_wait"), kHostModeSubsystem,
                  QStringLiteral("another host holds the host lock — waiting"), {{QStringLiteral("holder"), holder}});
        attempt = FileLock::tryAcquire(lockPath, holderText, true);
        if (!attempt.lock)
            exitHost(70, QStringLiteral("cannot open ") + lockPath);
        HostLog::write(QStringLiteral("got the host lock — starting"));
    }

    // No widget, font or display: a core application is all the host needs.
    static int argc = 1;
    static QByteArray program = QFile::encodeName(QStringLiteral("quorvane"));
    static char *argv[] = {program.data(), nullptr};
    QCoreApplication app(argc, argv);
    HostAppDelegate delegate(configDir, std::move(attempt.lock), {&HostModeApp::exitHost, std::nullopt, true});
    QTimer::singleShot(0, &delegate, &HostAppDelegate::start);
    app.exec();
    exitHost(70, QStringLiteral("the event loop returned"));
}
