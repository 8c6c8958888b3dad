#pragma once
// Compact JSON written in the order the caller gives the keys, with "/" left plain, for
// documents whose readers expect a documented key order (QJsonObject sorts its keys).
// The caller writes a well-formed sequence; nothing is checked.

#include <QByteArray>
#include <QString>

#include <vector>

class OrderedJsonWriter
{
public:
    OrderedJsonWriter &beginObject();
    OrderedJsonWriter &endObject();
    OrderedJsonWriter &beginArray();
    OrderedJsonWriter &endArray();
    // Inside an object: the next value belongs to this key.
    OrderedJsonWriter &key(const QString &name);
    OrderedJsonWriter &string(const QString &text);
    OrderedJsonWriter &integer(qint64 value);
    OrderedJsonWriter &boolean(bool value);
    OrderedJsonWriter &null();
    // A value that is already JSON text, copied as it is.
    OrderedJsonWriter &raw(const QByteArray &json);

    const QByteArray &data() const { return m_out; }
    QByteArray take() { return std::move(m_out); }
    void reserve(qsizetype bytes) { m_out.reserve(bytes); }

    // The JSON string literal of text (UTF-8, quotes included) appended to out.
    static void appendString(QByteArray &out, const QString &text);

private:
    void separate();

    QByteArray m_out;
    std::vector<bool> m_firstInContainer;
    bool m_afterKey = false;
};
