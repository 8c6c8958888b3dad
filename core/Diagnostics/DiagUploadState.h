#pragma once
// The lasting progress of the diagnostics upload of one upload mode ("app" or "host"):
// up to when events count as sent, the last success, attempt and error, the failures in a
// row with the time of the next try, the service's last upload id and the size budget
// that 413 answers left. One JSON file per mode in the diagnostics folder.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

class QJsonValue;

struct DiagUploadState
{
    std::optional<QDateTime> watermark; // events stamped at or before it count as sent
    std::optional<QDateTime> lastSuccess;
    std::optional<QDateTime> lastAttempt;
    qint64 failures = 0;
    std::optional<QDateTime> nextAttempt;
    std::optional<QString> lastError;
    std::optional<qint64> lastUploadID;
    std::optional<qint64> budgetBytes; // compressed body bytes

    static constexpr qint64 dayInSeconds = 86400;
    static constexpr qint64 backOffBaseSeconds = 900;
    static constexpr qint64 backOffCeilingSeconds = 21600;
    // The budgets that 413 answers leave: the first one, and the lowest one.
    static constexpr qint64 budgetCeilingBytes = 2621440;
    static constexpr qint64 budgetFloorBytes = 262144;

    // Whether the daily timer should upload now.
    bool isDue(const QDateTime &now) const;
    // One more failure at t: the attempt, the count, the back-off and the error.
    void recordFailure(const QDateTime &t, const QString &error);
    // A success, or a run that found nothing to send: events up to `watermark` count as
    // sent, the back-off, error and budget are gone. The upload id is the caller's.
    void recordSuccess(const QDateTime &watermark, const QDateTime &at);
    // Moves the watermark past now, to the next whole second, unless it already lies
    // later: the file keeps whole seconds, and a watermark cut down to one would let the
    // events of the skipped second's first part go up after all.
    void skipTo(const QDateTime &now);

    // Pretty-printed, keys sorted, absent fields left out, dates in whole UTC seconds.
    QByteArray encode() const;
    // None for anything but a JSON object with an integer "failures" and every known
    // member of its type, dates in whole seconds; unknown members are ignored. A budget
    // that no 413 answer leaves reads as none.
    static std::optional<DiagUploadState> decode(const QByteArray &data);
    // None when the file is missing, unreadable or does not decode.
    static std::optional<DiagUploadState> load(const QString &path);

    // "2026-03-04T05:06:07Z"; fractions of a second are dropped.
    static QString formatDate(const QDateTime &date);
    // The whole second at or before the date, and the one at or after it.
    static QDateTime wholeSecondDown(const QDateTime &date);
    static QDateTime wholeSecondUp(const QDateTime &date);
    // Whole seconds with "Z" or a "+hh:mm" offset; none for any other form.
    static std::optional<QDateTime> parseDate(const QString &text);

    // A JSON number without a fraction that a double carries exactly; none otherwise.
    static std::optional<qint64> wholeNumber(const QJsonValue &value);

    bool operator==(const DiagUploadState &other) const = default;
};
