#include "Host/HostError.h"

QString HostError::description() const
{
    switch (m_kind) {
    case Kind::badArgs:
        return QStringLiteral("bad arguments: ") + m_text;
    case Kind::unknownOp:
        return QStringLiteral("unknown op '") + m_text + QLatin1Char('\'');
    case Kind::failed:
        return m_text;
    }
    return m_text;
}
