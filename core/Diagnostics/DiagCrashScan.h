#pragma once
// Records, once per start of the windowed application or host mode, the crash and hang
// reports of this application that appeared since the previous scan: one event per report
// (the newest five at most), each naming an excerpt stored as an attachment. Scans of all
// processes sharing the diagnostics folder take turns through "crash-scan.lock"; one that
// finds it taken writes nothing. Blocks its thread: always run off the main thread.

#include "Diagnostics/DiagAttachment.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class DiagStore;

namespace DiagCrashScan {
struct Found
{
    QString path;
    DiagAttachment::Kind kind = DiagAttachment::Kind::crash;
    QDateTime modified;

    bool operator==(const Found &other) const = default;
};

// The folders searched, in order: the diagnostics folder's "reports".
const QStringList &directories();

inline constexpr qint64 firstScanLookBackSeconds = 1209600; // 14 days
inline constexpr int maxReportsPerScan = 5;

// Searches directories() with the process-wide store's events and attachments; the lock
// and the state file live in store's folder.
void run(DiagStore &store, const QString &appName);
void run(DiagStore &store, const QString &appName, const QStringList &folders);

// The qualifying reports modified strictly after `since`, newest first (equal dates keep
// the listing order, earlier folders first), at most `limit`.
QList<Found> reports(const QStringList &folders, const QString &appName, const QDateTime &since, int limit);

// "lastScan" of a state file; none for a missing or damaged one.
std::optional<QDateTime> lastScan(const QString &stateFile);
}
