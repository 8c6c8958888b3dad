/*
 * Turns crash and hang reports that appeared since the previous scan into log events. run first
 * takes the folder's lock, then gets the start of the window from lastScan and the newest matching
 * files from reports. For each file it has a crash report's frames named, saves the text as an
 * attachment and logs one event. The time in the state file is the only memory between scans, so
 * it is written last, still under the lock.
 */
#include "Diagnostics/DiagCrashScan.h"

#include "Diagnostics/CrashReportContent.h"
#include "Diagnostics/CrashReportScanner.h"
#include "Diagnostics/CrashSymbolizer.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagFileLock.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/QRVNCrashReporter.h"
#include "Platform/AtomicFile.h"
#include "Platform/RegularFile.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace DiagCrashScan {

const QStringList &directories()
{
    static const QStringList folders {QRVNCrashReporter::diagnosticReportsDirectory()};
    return folders;
}

std::optional<QDateTime> lastScan(const QString &stateFile)
{
    const RegularFile::Read read = RegularFile::readAll(stateFile);
    if (!read.data)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*read.data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    // One value that is not a string makes the whole file count as damaged, and run then looks
    // back the full first-scan period. A number or nested object added to this state would
    // therefore discard lastScan too.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    if (!object.contains(QStringLiteral("lastScan")))
        return std::nullopt;
    return DiagEvent::parseTimestamp(object.value(QStringLiteral("lastScan")).toString());
}

QList<Found> reports(const QStringList &folders, const QString &appName, const QDateTime &since, int limit)
{
    QList<Found> kept;
    const auto qualifies = [&appName](const QString &name) {
        return CrashReportScanner::isCrashReportName(name, appName)
               || CrashReportScanner::isHangReportName(name, appName);
    };
    for (const QString &folder : folders) {
        for (const CrashReportScanner::Entry &entry : CrashReportScanner::entries(folder, qualifies)) {
            if (entry.modified <= since)
                continue;
            // The name already passed one of the two tests, so whatever is not a crash report is a
            // hang report.
            kept << Found {entry.path,
                           CrashReportScanner::isCrashReportName(entry.name, appName) ? DiagAttachment::Kind::crash
                                                                                      : DiagAttachment::Kind::hang,
                           entry.modified};
        }
    }
    // Sorting comes before the cut, or the limit would keep the first files listed instead of the
    // newest.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Found &a, const Found &b) { return a.modified > b.modified; });
    // A negative limit gives an empty list: with -1 even no reports exceed it, and the size is
    // raised to 0.
    if (kept.size() > limit)
        kept.resize(std::max(limit, 0));
    return kept;
}

void run(DiagStore &store, const QString &appName)
{
    run(store, appName, directories());
}

void run(DiagStore &store, const QString &appName, const QStringList &folders)
{
    const QString folder = store.directory();
    // Held until this function returns, so reading the old scan time, logging and writing the new
    // one form a single turn.
    const std::unique_ptr<DiagFileLock> lock =
        DiagFileLock::acquire(folder + QStringLiteral("/crash-scan.lock"), DiagFileLock::holderOfThisProcess());
    if (!lock)
        return;
    // Taken before the folders are listed: a report written while this scan works is dated later
    // than this and still falls in the next window.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString stateFile = folder + QStringLiteral("/crash-scan.json");
    const QDateTime since = lastScan(stateFile).value_or(now.addSecs(-firstScanLookBackSeconds));
    const QList<Found> found = reports(folders, appName, since, maxReportsPerScan);

    // Oldest of the chosen first, so the log reads in the order the reports were written.
    for (auto it = found.crbegin(); it != found.crend(); ++it) {
        const QString name = QFileInfo(it->path).fileName();
        // Named here, off the main thread, against the objects that crashed; the prompt
        // then reads the named report.
        if (it->kind == DiagAttachment::Kind::crash)
            CrashSymbolizer::symboliseFile(it->path);
        // Read after the naming above, so the attachment carries the function names. A report that
        // cannot be read still gets its event, with this placeholder as text.
        QString text = CrashReportScanner::readText(it->path).value_or(QStringLiteral("(unreadable)"));
        if (it->kind == DiagAttachment::Kind::hang)
            text = CrashReportContent::hangHead(text, CrashReportContent::hangReportHeadLines)
                   + QStringLiteral("\n\n---- raw report head ----\n") + text;
        Diag::Details details {{QStringLiteral("report"), name},
                               {QStringLiteral("report_time"), DiagEvent::formatTimestamp(it->modified)}};
        // Saved first and synchronously: an event names only an attachment already on disk.
        if (const std::optional<QString> stored = Diag::store().saveAttachment(name, it->kind, text))
            details.insert(QStringLiteral("attachment"), *stored);
        const bool crash = it->kind == DiagAttachment::Kind::crash;
        Diag::log(DiagLevel::error, crash ? QStringLiteral("crash_report_found") : QStringLiteral("hang_report_found"),
                  QStringLiteral("CrashMonitor"),
                  crash ? QStringLiteral("crash report found") : QStringLiteral("hang report found"), details);
    }

    // A process that ends before this point leaves the old time in place, so the next scan covers
    // the same reports again instead of missing them. Reports beyond the limit are not carried
    // over: of seven new ones, the two oldest lie before this time and are never logged.
    const QJsonObject state {{QStringLiteral("lastScan"), DiagEvent::formatTimestamp(now)}};
    (void)AtomicFile::write(stateFile, QJsonDocument(state).toJson(QJsonDocument::Compact));
}
}
