/*
 * Decides whether a stop request ends the host and words the log message for it. A signal or a
 * named request is accepted outright, while a quit event is accepted only when QuitEventInfo finds
 * the login session ending. Nothing here stops the host or keeps state; the caller acts on the
 * returned decision.
 */
#include "Host/HostTerminationPolicy.h"

#include <QStringDecoder>

namespace {
constexpr int kStopped = 75;

QString quoted(quint32 code)
{
    return QLatin1Char('\'') + QuitEventInfo::fourCCString(code) + QLatin1Char('\'');
}
}

quint32 QuitEventInfo::fourCC(const QString &text)
{
    // "logo" gives 0x6C6F676F. Text of more than four bytes loses its first ones off the top, and
    // shorter text leaves the high bytes zero. The quint8 cast keeps a byte above 0x7F from being
    // sign-extended over the bytes already folded in.
    quint32 value = 0;
    for (const char byte : text.toUtf8())
        value = value << 8 | quint8(byte);
    return value;
}

QString QuitEventInfo::fourCCString(quint32 code)
{
    // Highest byte first, the reverse of fourCC. The array has no terminating zero, so the view
    // below is given its length.
    const char bytes[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(QByteArrayView(bytes, 4));
}

const QSet<quint32> &QuitEventInfo::sessionEndingReasons()
{
    static const QSet<quint32> reasons{fourCC(QStringLiteral("logo")), fourCC(QStringLiteral("rlgo")),
                                       fourCC(QStringLiteral("rrst")), fourCC(QStringLiteral("rsdn")),
                                       fourCC(QStringLiteral("rest")), fourCC(QStringLiteral("shut"))};
    return reasons;
}

QuitEventInfo QuitEventInfo::current(bool powerOffObserved)
{
    QuitEventInfo info;
    info.powerOffObserved = powerOffObserved;
    return info;
}

bool QuitEventInfo::isSessionEnding() const
{
    // An announced power-off is enough without any reason code; otherwise a missing reason means
    // the session is not ending.
    if (powerOffObserved)
        return true;
    return reason && sessionEndingReasons().contains(*reason);
}

QString QuitEventInfo::senderDescription() const
{
    // The PID decides: without it, a bundle ID or path that is set goes unmentioned. With all
    // three the text reads like "pid 42 some.id (/some/path)".
    if (!senderPID)
        return QStringLiteral("unknown sender (in-process quit request)");
    QString text = QStringLiteral("pid ") + QString::number(*senderPID);
    if (senderBundleID)
        text += QLatin1Char(' ') + *senderBundleID;
    if (senderPath)
        text += QStringLiteral(" (") + *senderPath + QLatin1Char(')');
    return text;
}

QString HostTerminationPolicy::signalName(int number)
{
    switch (number) {
    case 1:
        return QStringLiteral("SIGHUP");
    case 2:
        return QStringLiteral("SIGINT");
    case 15:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal ") + QString::number(number);
    }
}

HostTerminationDecision HostTerminationPolicy::decide(const HostStopRequest &request)
{
    const QString saving = QStringLiteral(" — saving sessions and stopping");
    if (const auto *signal = std::get_if<HostStopRequest::Signal>(&request.source))
        return {true, kStopped, signalName(signal->number) + QStringLiteral(" (systemd stop/update/logout, or kill)") + saving};
    if (const auto *requested = std::get_if<HostStopRequest::Requested>(&request.source))
        return {true, kStopped, QStringLiteral("stop requested by ") + requested->by + saving};
    // Only the third alternative is left here. A new kind of source needs its own branch above, or
    // std::get throws.
    const QuitEventInfo &info = std::get<QuitEventInfo>(request.source);
    if (info.isSessionEnding()) {
        // A reason code is named even when it was the observed power-off that settled the matter.
        const QString why = info.reason ? quoted(*info.reason) : QStringLiteral("power-off notification");
        return {true, kStopped, QStringLiteral("quit for logout/restart/shutdown (") + why + QStringLiteral(") from ")
                                    + info.senderDescription() + saving};
    }
    // A quit from current(false) ends here, with no reason part and "unknown sender (in-process
    // quit request)" as its sender.
    const QString reason = info.reason ? QStringLiteral(", reason ") + quoted(*info.reason) : QString();
    return {false, 0, QStringLiteral("REFUSED a quit request from ") + info.senderDescription() + reason
                          + QStringLiteral(" — host mode stops only on SIGTERM (systemctl), `host-stop`, or logout/shutdown")};
}
