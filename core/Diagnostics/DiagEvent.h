#pragma once
// One recorded diagnostics event and its one-line JSON form (the line of the day files and
// of the upload). Every constructor cleans its texts, so an event never holds raw text.

#include "Diagnostics/DiagLevel.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

class OrderedJsonWriter;
class QJsonObject;

using DiagDetails = QMap<QString, QString>;

class DiagEvent
{
public:
    // Normalises: kind becomes an identifier, subsystem (40), message (1000) and detail
    // values (500) are cleaned and capped, only the 40 smallest detail keys survive.
    DiagEvent(const QDateTime &ts, DiagLevel level, const QString &kind, const QString &subsystem,
              const QString &message, const DiagDetails &details);

    QDateTime ts() const { return m_ts; }
    DiagLevel level() const { return m_level; }
    QString kind() const { return m_kind; }
    QString subsystem() const { return m_subsystem; }
    QString message() const { return m_message; }
    DiagDetails details() const { return m_details; }

    // Compact JSON with sorted keys and "/" unescaped, followed by one line feed.
    std::optional<QByteArray> jsonLine() const;
    QJsonObject toJson() const;
    // The event as the upload carries it: keys ts, level, kind, subsystem, message,
    // details in this order (the day files sort theirs).
    void writeJson(OrderedJsonWriter &writer) const;
    // Reads a line written by any hand; error (when given) says why it was refused.
    static std::optional<DiagEvent> fromJsonLine(const QByteArray &line, QString *error = nullptr);
    static std::optional<DiagEvent> fromJson(const QJsonObject &object, QString *error = nullptr);
    // Only the level of a line, with the same acceptance rules as fromJsonLine but none of
    // the cleaning: compaction sorts whole day files by it.
    static std::optional<DiagLevel> levelOfJsonLine(const QByteArray &line);

    // The one timestamp form of diagnostics: UTC, milliseconds, "2025-01-31T23:59:58.123Z".
    static QString formatTimestamp(const QDateTime &ts);
    static std::optional<QDateTime> parseTimestamp(const QString &text);

    bool operator==(const DiagEvent &other) const;
    bool operator!=(const DiagEvent &other) const { return !(*this == other); }

private:
    QDateTime m_ts;
    DiagLevel m_level;
    QString m_kind;
    QString m_subsystem;
    QString m_message;
    DiagDetails m_details;
};
