#pragma once
// Keeps the diagnostics events of every process of one user on disk: one JSON-lines file
// per UTC day ("events-yyyy-MM-dd.jsonl"), appended on the store's own serial queue. A
// maintaining store also caps each day file and prunes files older than 14 days.
//
// Several processes append to the same day file. Appends hold a shared flock on the
// folder's "events.lock" and reopen when the file at the path is no longer the one they
// hold; a compaction holds it exclusively, so it loses no line another process wrote.

#include "Diagnostics/DiagAttachment.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class DiagEvent;

class DiagStore
{
public:
    using Clock = std::function<QDateTime()>;

    // No file is touched here. An absent maintains flag means "the process mode is app or
    // host"; a caller holding Diag's state lock must pass it.
    DiagStore(const QString &directory, qint64 dailyCapBytes,
              std::optional<bool> maintains = std::nullopt);
    ~DiagStore(); // runs the queued writes, then closes the day file
    DiagStore(const DiagStore &) = delete;
    DiagStore &operator=(const DiagStore &) = delete;

    // "diag" in the flavour's configuration folder; under a test host, a folder of this
    // process in the user's private runtime folder.
    static QString defaultDirectory();
    static constexpr qint64 defaultDailyCapBytes = 20 * 1024 * 1024;

    QString directory() const;
    qint64 dailyCapBytes() const;
    bool maintains() const;

    // The clock that stamps compaction markers; set before the first append.
    void setClock(Clock clock);

    // Any thread; never waits. The line goes to the file of the event's own UTC day.
    void append(const DiagEvent &event);
    // Returns when every write queued before the call is done. Not from the store's queue.
    void flush();
    // Synchronous; the stored name ("/" replaced by "_"), or empty when nothing was stored.
    std::optional<QString> saveAttachment(const QString &name, DiagAttachment::Kind kind,
                                          const QString &text);
    // Events with since < ts <= until (no lower bound when since is absent), oldest first.
    QList<DiagEvent> events(const std::optional<QDateTime> &since, const QDateTime &until);

    // "yyyy-MM-dd" of a day file's name, or empty for any other name.
    static std::optional<QString> dayOfFileName(const QString &fileName);
    // The UTC day of a point in time, and a day's midnight UTC.
    static QString dayString(const QDateTime &ts);
    static std::optional<QDateTime> midnightOfDay(const QString &day);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
