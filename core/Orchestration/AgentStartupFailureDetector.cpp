#include "Orchestration/AgentStartupFailureDetector.h"

#include "GraphemeText.h"

std::unique_ptr<AgentStartupFailureDetector> AgentStartupFailureDetector::make(const QStringList &markers,
                                                                               Clock now)
{
    if (markers.isEmpty())
        return nullptr;
    return std::unique_ptr<AgentStartupFailureDetector>(new AgentStartupFailureDetector(markers, std::move(now)));
}

AgentStartupFailureDetector::AgentStartupFailureDetector(const QStringList &markers, Clock now)
    : m_markers(markers), m_now(std::move(now)), m_start(m_now()), m_carryLength(carryLength(markers))
{
}

qsizetype AgentStartupFailureDetector::carryLength(const QStringList &markers)
{
    qsizetype longest = 0;
    for (const QString &marker : markers)
        longest = qMax(longest, GraphemeText::count(marker));
    return longest;
}

void AgentStartupFailureDetector::disregardMarkersIn(QStringView text)
{
    for (const QString &marker : m_markers) {
        if (!m_disregarded.contains(marker) && text.contains(marker, Qt::CaseSensitive))
            m_disregarded.append(marker);
    }
}

std::optional<QString> AgentStartupFailureDetector::feed(const QByteArray &bytes)
{
    if (m_closed)
        return std::nullopt;
    m_bytesSeen += bytes.size();
    if (m_start.msecsTo(m_now()) > qint64(windowSeconds * 1000) || m_bytesSeen > windowBytes) {
        m_closed = true;
        return std::nullopt;
    }
    // Each chunk decodes by itself; broken sequences become U+FFFD and the rest is scanned.
    const QString window = m_carry + QString::fromUtf8(bytes);
    m_carry = GraphemeText::right(window, m_carryLength);
    for (const QString &marker : m_markers) {
        if (!m_disregarded.contains(marker) && window.contains(marker, Qt::CaseSensitive)) {
            m_closed = true;
            return marker;
        }
    }
    return std::nullopt;
}
