#pragma once
// Finding and reading this application's crash and hang reports in a reports folder.
// Names are compared exactly, case included; dates are the files' content-modification
// times.

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

namespace CrashReportScanner {
struct Entry
{
    QString path;
    QString name;
    QDateTime modified;
};

// The folder's entries (one level, hidden ones included) whose names satisfy `matching`
// and whose modification date can be read, in listing order. A folder that cannot be
// listed gives none.
QList<Entry> entries(const QString &folder, const std::function<bool(const QString &)> &matching);

// The matching file modified last, strictly after `newerThan`; on equal dates the first
// in the listing. None when nothing qualifies.
std::optional<QString> newestFile(const QString &folder, const QDateTime &newerThan,
                                  const std::function<bool(const QString &)> &matching);

// Name tests of the two kinds: "<appName>-….ips" and "<appName>_….hang".
bool isCrashReportName(const QString &name, const QString &appName);
bool isHangReportName(const QString &name, const QString &appName);

// The whole file as UTF-8 text; none when it cannot be read (a link, FIFO or folder at the
// name included) or is not valid UTF-8.
std::optional<QString> readText(const QString &path);
}
