/*
 * Finds report files in a folder and reads them as text, keeping nothing between calls. entries()
 * lists the files whose names pass the caller's test, newestFile() picks the latest of them, and
 * the two name checks can serve as that test. A folder without matches gives an empty result, not
 * an error.
 */
#include "Diagnostics/CrashReportScanner.h"

#include "Platform/RegularFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace CrashReportScanner {

QList<Entry> entries(const QString &folder, const std::function<bool(const QString &)> &matching)
{
    QList<Entry> out;
    const QFileInfoList listed = QDir(folder).entryInfoList(
        QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &info : listed) {
        const QString name = info.fileName();
        if (!matching(name))
            continue;
        const QDateTime modified = info.lastModified();
        // A file whose time cannot be read, for instance one gone since the listing, is skipped,
        // as it could not be ranked.
        if (!modified.isValid())
            continue;
        out << Entry {info.absoluteFilePath(), name, modified.toUTC()};
    }
    return out;
}

std::optional<QString> newestFile(const QString &folder, const QDateTime &newerThan,
                                  const std::function<bool(const QString &)> &matching)
{
    std::optional<Entry> best;
    for (const Entry &entry : entries(folder, matching)) {
        // Strictly newer: a file stamped exactly newerThan is left out. Among equal times the
        // first by name wins, because only a later one replaces it.
        if (entry.modified <= newerThan)
            continue;
        if (!best || entry.modified > best->modified)
            best = entry;
    }
    return best ? std::optional(best->path) : std::nullopt;
}

bool isCrashReportName(const QString &name, const QString &appName)
{
    // The separator is part of the prefix, so another program whose name merely begins with
    // appName does not match.
    return name.startsWith(appName + QLatin1Char('-')) && name.endsWith(QLatin1String(".ips"));
}

bool isHangReportName(const QString &name, const QString &appName)
{
    return name.startsWith(appName + QLatin1Char('_')) && name.endsWith(QLatin1String(".hang"));
}

std::optional<QString> readText(const QString &path)
{
    // Refuses links and FIFOs: a FIFO given a report's name would block the reader.
    const RegularFile::Read read = RegularFile::readAll(path);
    if (!read.data)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end of the data an error, instead of holding it
    // back for a next chunk.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(*read.data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}
}
