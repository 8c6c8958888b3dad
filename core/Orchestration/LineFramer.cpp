#include "LineFramer.h"

#include <cstring>

QList<LineFramer::Piece> LineFramer::feed(const char *data, qsizetype size)
{
    QList<Piece> pieces;
    qsizetype pos = 0;
    while (pos < size) {
        const char *lf = static_cast<const char *>(std::memchr(data + pos, '\n', size_t(size - pos)));
        const qsizetype end = lf ? lf - data : size;
        if (m_discarding) {
            if (m_sink)
                m_sink(data + pos, end - pos, lf != nullptr);
            if (!lf)
                return pieces;
            m_discarding = false;
            pos = end + 1;
            continue;
        }
        const qsizetype chunk = end - pos;
        if (m_buffer.size() + chunk > m_max) {
            if (m_sink) {
                m_sink(m_buffer.constData(), m_buffer.size(), false);
                m_sink(data + pos, chunk, lf != nullptr);
            } else {
                pieces.append({QByteArray(), true});
            }
            m_buffer.clear();
            m_discarding = !lf;
            pos = lf ? end + 1 : size;
            continue;
        }
        m_buffer.append(data + pos, chunk);
        if (!lf)
            return pieces;
        if (!m_buffer.isEmpty())
            pieces.append({m_buffer, false});
        m_buffer.clear();
        pos = end + 1;
    }
    return pieces;
}
