#include "ShellRelaunchBackoff.h"

std::optional<double> ShellRelaunchBackoff::noteExit(const QDateTime &now)
{
    if (m_gaveUp)
        return std::nullopt;
    // Exits stamped later than now (the clock went back) count as recent.
    while (!m_exits.isEmpty() && m_exits.first().msecsTo(now) > qint64(window * 1000))
        m_exits.removeFirst();
    m_exits.append(now);
    if (m_exits.size() >= maxExits) {
        m_gaveUp = true;
        return std::nullopt;
    }
    // 0.3 s for a lone exit, doubling with each recent one before it.
    return baseDelay * double(1 << (m_exits.size() - 1));
}

QString ShellRelaunchBackoff::gaveUpMessage()
{
    return QStringLiteral("[quorvane] The shell ended %1 times within %2 s; it is not started again. "
                          "Restart the tab once its start-up files are fixed.")
        .arg(maxExits)
        .arg(int(window));
}
