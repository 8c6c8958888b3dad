#pragma once
// Finds the top-level "id" of a JSON-RPC message too long to be parsed, by walking its
// bytes as they stream past, in constant memory: a client that sent an oversized request
// still gets its error under its own id instead of waiting for its time-out. Clients
// commonly write the id last, after the large parameters, so the whole line is walked.
// QtCore only.

#include <QByteArray>
#include <QJsonValue>

#include <optional>

class JsonRpcIdScanner
{
public:
    // The longest id text kept; a longer one counts as not found.
    static constexpr qsizetype maxIdBytes = 1024;

    void feed(const char *data, qsizetype size);
    // The id when the bytes so far hold a top-level "id" member whose value is a string,
    // a number or null; the last such member when there are several.
    std::optional<QJsonValue> id() const;
    void reset() { *this = JsonRpcIdScanner(); }

private:
    enum class Expect { start, key, colon, value, done };

    void endValue();

    Expect m_expect = Expect::start;
    int m_depth = 0;       // nesting below the top-level object
    bool m_inString = false;
    bool m_escaped = false;
    bool m_keyString = false; // the string being read is a top-level key
    QByteArray m_key;         // at most a few bytes: only "id" matters
    bool m_keyIsId = false;
    bool m_capturing = false; // inside the value of a top-level "id"
    bool m_captureTooLong = false;
    QByteArray m_capture;
    std::optional<QJsonValue> m_found;
};
