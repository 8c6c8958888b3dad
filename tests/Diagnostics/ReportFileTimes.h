#pragma once
// Report files with set modification times (to the millisecond), for the tests of what
// is found after which moment.

#include <QDateTime>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace ReportFileTimes {
inline void write(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    const qint64 ms = modified.toMSecsSinceEpoch();
    const timespec when {time_t(ms / 1000), long(ms % 1000) * 1000000};
    const timespec times[2] {when, when};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}
}
