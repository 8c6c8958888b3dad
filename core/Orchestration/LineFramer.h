#pragma once
// Cuts a byte stream into lines at line feeds, with a cap on the length of one line: a
// peer that never sends a line feed must not make us hold its bytes without end. The
// control socket and the bridge's standard input both read through it. QtCore only.

#include <QByteArray>
#include <QList>

#include <functional>

class LineFramer
{
public:
    struct Piece
    {
        QByteArray line;       // without its line feed; never empty unless overflowed
        bool overflowed = false; // the line passed the cap; its bytes are dropped
    };

    // Sees every byte of an overflowed line (without its line feed) instead of its being
    // held; lineEnds is set on the call that reaches the line feed.
    using OverflowSink = std::function<void(const char *data, qsizetype size, bool lineEnds)>;

    explicit LineFramer(qsizetype maxLineBytes, OverflowSink sink = {})
        : m_max(maxLineBytes), m_sink(std::move(sink))
    {
    }

    // Appends bytes and returns the pieces they completed, in order. Empty lines are
    // skipped. A line over the cap gives one overflowed piece as soon as the cap is passed
    // (with a sink, it goes to the sink instead and gives no piece); its remaining bytes
    // are dropped up to and including the next line feed.
    QList<Piece> feed(const char *data, qsizetype size);
    // Bytes of an unfinished line held so far.
    qsizetype pendingBytes() const { return m_buffer.size(); }

private:
    qsizetype m_max;
    OverflowSink m_sink;
    QByteArray m_buffer;
    bool m_discarding = false; // inside a line that already overflowed
};
