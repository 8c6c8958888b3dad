#pragma once
// What the upload tests share: a real gzip reader for the bodies we send, a sender with
// fixed words, and another process that holds a lock file.

#include "Diagnostics/DiagEnvelope.h"

#include <QByteArray>
#include <QProcess>
#include <QTest>

namespace DiagUploadSupport {
// No build number and no commit: both go out as null.
inline DiagUploadContext fixedContext()
{
    DiagUploadContext context;
    context.installID = QStringLiteral("INSTALL-1");
    context.app = QStringLiteral("Quorvane");
    context.channel = QStringLiteral("stable");
    context.appVersion = QStringLiteral("1.2.3");
    context.osVersion = QStringLiteral("6.1.0");
    return context;
}

// Starts a process that takes an exclusive flock on path and keeps it until killed;
// true once it says it holds it.
inline bool holdLockElsewhere(QProcess &holder, const QString &path)
{
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import fcntl, sys, time\n"
                                 "f = open(sys.argv[1], 'a')\n"
                                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                 "print('held', flush=True)\n"
                                 "time.sleep(60)\n"),
                  path});
    if (!holder.waitForStarted())
        return false;
    QByteArray said;
    return QTest::qWaitFor([&] { return (said += holder.readAllStandardOutput()).contains("held"); }, 30000);
}

// The bytes `gzip -dc` restores from data; the process's error text on failure.
inline QByteArray gunzip(const QByteArray &data, QByteArray *error = nullptr)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
    if (!gzip.waitForStarted())
        return {};
    gzip.write(data);
    gzip.closeWriteChannel();
    gzip.waitForFinished(60000);
    if (error)
        *error = gzip.readAllStandardError();
    return gzip.exitCode() == 0 ? gzip.readAllStandardOutput() : QByteArray();
}
}
