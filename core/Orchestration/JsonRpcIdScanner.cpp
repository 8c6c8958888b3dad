#include "Orchestration/JsonRpcIdScanner.h"

#include <QJsonArray>
#include <QJsonDocument>

void JsonRpcIdScanner::feed(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size && m_expect != Expect::done; ++i) {
        const char c = data[i];
        if (m_capturing) {
            if (m_capture.size() < maxIdBytes)
                m_capture.append(c);
            else
                m_captureTooLong = true;
        }
        if (m_inString) {
            if (m_keyString && m_key.size() < 3)
                m_key.append(c);
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_inString = false;
                if (m_keyString) {
                    m_keyString = false;
                    m_keyIsId = m_key == "id\"";
                    m_expect = Expect::colon;
                }
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        switch (m_expect) {
        case Expect::start:
            m_expect = c == '{' ? Expect::key : Expect::done;
            break;
        case Expect::key:
            if (c == '"') {
                m_inString = true;
                m_keyString = true;
                m_key.clear();
            } else {
                m_expect = Expect::done; // "}" of an empty object, or not JSON
            }
            break;
        case Expect::colon:
            if (c == ':') {
                m_expect = Expect::value;
                m_capturing = m_keyIsId;
                m_capture.clear();
                m_captureTooLong = false;
            } else {
                m_expect = Expect::done;
            }
            break;
        case Expect::value:
            if (c == '"') {
                m_inString = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if ((c == '}' || c == ']') && m_depth > 0) {
                --m_depth;
            } else if (m_depth == 0 && (c == ',' || c == '}')) {
                if (m_capturing)
                    m_capture.chop(1);
                endValue();
                m_expect = c == ',' ? Expect::key : Expect::done;
            }
            break;
        case Expect::done:
            break;
        }
    }
}

void JsonRpcIdScanner::endValue()
{
    if (!m_capturing)
        return;
    m_capturing = false;
    m_found.reset();
    if (m_captureTooLong)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + m_capture + "]");
    if (!doc.isArray() || doc.array().size() != 1)
        return;
    const QJsonValue value = doc.array().first();
    if (value.isString() || value.isDouble() || value.isNull())
        m_found = value;
}

std::optional<QJsonValue> JsonRpcIdScanner::id() const
{
    return m_found;
}
