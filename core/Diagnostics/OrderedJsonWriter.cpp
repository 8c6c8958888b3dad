#include "Diagnostics/OrderedJsonWriter.h"

void OrderedJsonWriter::separate()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_firstInContainer.empty())
        return;
    if (!m_firstInContainer.back())
        m_out += ',';
    m_firstInContainer.back() = false;
}

OrderedJsonWriter &OrderedJsonWriter::beginObject()
{
    separate();
    m_out += '{';
    m_firstInContainer.push_back(true);
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::endObject()
{
    m_out += '}';
    m_firstInContainer.pop_back();
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::beginArray()
{
    separate();
    m_out += '[';
    m_firstInContainer.push_back(true);
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::endArray()
{
    m_out += ']';
    m_firstInContainer.pop_back();
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::key(const QString &name)
{
    separate();
    appendString(m_out, name);
    m_out += ':';
    m_afterKey = true;
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::string(const QString &text)
{
    separate();
    appendString(m_out, text);
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::integer(qint64 value)
{
    separate();
    m_out += QByteArray::number(value);
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::boolean(bool value)
{
    separate();
    m_out += value ? "true" : "false";
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::null()
{
    separate();
    m_out += "null";
    return *this;
}

OrderedJsonWriter &OrderedJsonWriter::raw(const QByteArray &json)
{
    separate();
    m_out += json;
    return *this;
}

void OrderedJsonWriter::appendString(QByteArray &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    // Runs that need no escape are copied whole: the upload writes megabytes of this.
    const char *const begin = utf8.constData();
    const char *const end = begin + utf8.size();
    const char *run = begin;
    for (const char *p = begin; p != end; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        if (b >= 0x20 && b != '"' && b != '\\')
            continue;
        out.append(run, p - run);
        run = p + 1;
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out.append(run, end - run);
    out += '"';
}
