#include "Diagnostics/QRVNCrashReporter.h"

#include "Platform/NotInThisBuild.h"
#include "Platform/ReplaceableShared.h"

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
