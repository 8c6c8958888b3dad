#pragma once
// Scans the first output of a new session's terminal for the texts with which its agent
// tool says it could not start a session, and reports the first one found. It looks only
// at the start: it closes after 120 s or 512 KiB of output, after its first hit, or when
// the session tells it the agent reached another state than idle. Main thread only.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>

class AgentStartupFailureDetector
{
public:
    using Clock = std::function<QDateTime()>;
    static constexpr double windowSeconds = 120.0;
    static constexpr qint64 windowBytes = 524288;

    // None for an empty marker list: such a session is never scanned.
    static std::unique_ptr<AgentStartupFailureDetector> make(const QStringList &markers,
                                                             Clock now = &QDateTime::currentDateTimeUtc);

    // The first marker (in list order) in this chunk or across its start; none otherwise.
    std::optional<QString> feed(const QByteArray &bytes);
    // The length in characters of the longest marker; 0 for an empty list.
    static qsizetype carryLength(const QStringList &markers);

    // A text the session handed its agent (its first prompt, a typed text): the agent shows
    // it back, so a marker inside it says nothing of the tool and is no longer looked for.
    void disregardMarkersIn(QStringView text);

    bool closed() const { return m_closed; }
    void setClosed(bool closed) { m_closed = closed; }
    const QStringList &markers() const { return m_markers; }
    qint64 bytesSeen() const { return m_bytesSeen; }

private:
    AgentStartupFailureDetector(const QStringList &markers, Clock now);

    const QStringList m_markers;
    QStringList m_disregarded;
    const Clock m_now;
    const QDateTime m_start;
    const qsizetype m_carryLength;
    QString m_carry;
    qint64 m_bytesSeen = 0;
    bool m_closed = false;
};
