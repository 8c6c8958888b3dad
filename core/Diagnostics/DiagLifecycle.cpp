#include "Diagnostics/DiagLifecycle.h"

#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagCrashScan.h"
#include "Diagnostics/DiagEnvelope.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"
#include "Platform/BuildConstants.h"
#include "Platform/BuildNumber.h"
#include "Platform/ReplaceableShared.h"
#include "ProductIdentity.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <cmath>
#include <ctime>

namespace {
double systemUptime()
{
    timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}

DiagLifecycle::~DiagLifecycle() = default;

QString DiagLifecycle::processKind()
{
    switch (Diag::process()) {
    case Diag::Process::host:
    case Diag::Process::hostBridge:
    case Diag::Process::hostAttach:
        return QStringLiteral("host");
    case Diag::Process::app:
    case Diag::Process::bridge:
    case Diag::Process::cli:
        break;
    }
    return QStringLiteral("app");
}

double DiagLifecycle::launchUptime()
{
    static const double uptime = systemUptime();
    return uptime;
}

void DiagLifecycle::start()
{
    launchUptime();
    const QString kind = processKind();
    // The same version and system words the upload's sender carries.
    const DiagUploadContext build = DiagUploadContext::live(QString());
    Diag::log(DiagLevel::info, QStringLiteral("app_start"), QStringLiteral("App"),
              ProductIdentity::current().appName + QStringLiteral(" started (") + kind + QLatin1Char(')'),
              {{QStringLiteral("version"), build.appVersion},
               {QStringLiteral("build"), BuildNumber::text()},
               {QStringLiteral("commit"), QString::fromUtf8(BuildConstants::buildCommit)},
               {QStringLiteral("built"), QString::fromUtf8(BuildConstants::buildDate)},
               {QStringLiteral("mode"), kind},
               {QStringLiteral("os"), build.osVersion},
               {QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
               {QStringLiteral("dev"), ProductIdentity::isLocalDevBuild() ? QStringLiteral("1") : QStringLiteral("0")}});
    // The scan reads whole report files and waits on the store: never on this thread.
    QThreadPool::globalInstance()->start(
        [] { DiagCrashScan::run(Diag::store(), ProductIdentity::current().appName); });
    DiagUploader::shared().start();
}

void DiagLifecycle::stop(const QString &reason, const QVariantMap &details)
{
    Diag::Details all;
    for (auto it = details.cbegin(); it != details.cend(); ++it)
        all.insert(it.key(), it.value().toString());
    all.insert(QStringLiteral("reason"), reason);
    const double uptime = systemUptime() - launchUptime();
    all.insert(QStringLiteral("uptime_s"), QString::number(qint64(std::trunc(std::max(uptime, 0.0)))));
    Diag::log(DiagLevel::info, QStringLiteral("app_stop"), QStringLiteral("App"),
              QStringLiteral("stopping: ") + reason, all);
    // The process usually exits right after this returns.
    Diag::store().flush();
}

DiagLifecycle &DiagLifecycle::shared()
{
    return ReplaceableShared<DiagLifecycle>::get();
}

void DiagLifecycle::setShared(DiagLifecycle *replacement)
{
    ReplaceableShared<DiagLifecycle>::set(replacement);
}
