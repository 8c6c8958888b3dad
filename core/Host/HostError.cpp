#include "Host/HostError.h"

QString HostError::description() const
{
    switch (m_kind) {
    case Kind::badArgs:
        return QStringLiteral("bad arguments: ") + m_text;
    case Kind::noProject:
        return QStringLiteral("project not open on the host: ") + m_text;
    case Kind::noSession:
        return QStringLiteral("no such session: ") + m_text;
    case Kind::projectLocked:
        return m_text + QStringLiteral(" is open in another Quorvane process on the host")
               + (m_holder ? QStringLiteral(" (") + *m_holder + QLatin1Char(')') : QString())
               + QStringLiteral(" — close it there first");
    case Kind::unknownOp:
        return QStringLiteral("unknown op '") + m_text + QLatin1Char('\'');
    case Kind::failed:
        return m_text;
    }
    return m_text;
}
