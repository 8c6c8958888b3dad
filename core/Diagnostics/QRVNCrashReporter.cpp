#include "Diagnostics/QRVNCrashReporter.h"

#include "Diagnostics/DiagStore.h"
#include "Platform/BuildConstants.h"
#include "Platform/BuildNumber.h"
#include "Platform/FatalSignalReport.h"
#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"
#include "ProductIdentity.h"

#include <cstdio>

QRVNCrashReporter::~QRVNCrashReporter() = default;

void QRVNCrashReporter::armAtLaunch()
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNCrashReporter"));
}

bool QRVNCrashReporter::previousRunCrashed() const
{
    return false;
}

void QRVNCrashReporter::presentPromptIfNeeded() {}

void QRVNCrashReporter::clearSentinel() {}

QRVNCrashReporter &QRVNCrashReporter::shared()
{
    return ReplaceableShared<QRVNCrashReporter>::get();
}

void QRVNCrashReporter::setShared(QRVNCrashReporter *replacement)
{
    ReplaceableShared<QRVNCrashReporter>::set(replacement);
}

QString QRVNCrashReporter::diagnosticReportsDirectory()
{
    return DiagStore::defaultDirectory() + QStringLiteral("/reports");
}

void QRVNCrashReporter::installSignalReports()
{
    FatalSignalReport::Header header;
    header.appName = ProductIdentity::current().appName;
    header.version = QString::fromUtf8(BuildConstants::version);
    header.build = BuildNumber::text();
    QString error;
    if (!FatalSignalReport::install(diagnosticReportsDirectory(), header, &error))
        std::fprintf(stderr, "quorvane: no crash reports for this run: %s\n", qPrintable(error));
}
