#pragma once
// An excerpt of a crash or hang report that an event names by its detail "attachment",
// kept as one JSON file beside the day files.

#include <QByteArray>
#include <QString>

#include <optional>

class OrderedJsonWriter;

struct DiagAttachment
{
    enum class Kind { crash, hang };

    QString name;
    Kind kind = Kind::crash;
    QString text;

    static QString kindRawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString &raw);

    // Compact JSON object with "name", "kind" and "text" in this order, no line feed after it.
    QByteArray toJson() const;
    void writeJson(OrderedJsonWriter &writer) const;
    // Accepts "/" written plain or as "\/".
    static std::optional<DiagAttachment> fromJson(const QByteArray &data);
};

namespace DiagAttachments {
// Cleans text (newlines kept, no length cap) and, when the result passes maxBytes of UTF-8,
// cuts it at a character boundary and appends a note with the original size.
QString truncate(const QString &text, qint64 maxBytes);
}
