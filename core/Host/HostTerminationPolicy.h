#pragma once
// Whether a request to stop the host is honoured. The host keeps running when something
// merely asks it to quit; it stops on a signal, on a client's or host-stop's request, and
// when the owner's login session ends. The decision is pure: the caller logs and acts.

#include <QSet>
#include <QString>

#include <optional>
#include <variant>

struct QuitEventInfo
{
    std::optional<quint32> reason; // four-character code of the quit's reason
    std::optional<qint32> senderPID; // only when 1 or more
    std::optional<QString> senderBundleID;
    std::optional<QString> senderPath;
    bool powerOffObserved = false; // the login session announced its end earlier

    bool operator==(const QuitEventInfo &other) const = default;

    // The UTF-8 bytes folded big-endian: "why?" is 0x7768793F.
    static quint32 fourCC(const QString &text);
    // The four bytes as text; an invalid byte becomes U+FFFD.
    static QString fourCCString(quint32 code);
    static const QSet<quint32> &sessionEndingReasons();

    // An in-process quit() carries neither reason nor sender here.
    static QuitEventInfo current(bool powerOffObserved);

    bool isSessionEnding() const;
    QString senderDescription() const;
};

struct HostStopRequest
{
    struct Signal
    {
        int number;
    };
    struct Requested
    {
        QString by;
    };
    std::variant<Signal, Requested, QuitEventInfo> source;
};

struct HostTerminationDecision
{
    bool stop = false;
    int exitCode = 0; // 75 when stopping
    QString message;
};

namespace HostTerminationPolicy {
HostTerminationDecision decide(const HostStopRequest &request);
// "SIGHUP", "SIGINT", "SIGTERM", else "signal <n>".
QString signalName(int number);
}
