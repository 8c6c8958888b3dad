#pragma once
// One owner-defined watchdog rule: when something happens in a session of a project
// window, do something to that session. Read from and written to "watchdogs.json".

#include <QString>
#include <QUuid>

#include <optional>

enum class WatchdogScope { global, project };

struct WatchdogTrigger
{
    enum class Kind { periodic, needsAttention, idleAfterWork };
    Kind kind = Kind::needsAttention;
    qint64 seconds = 0; // periodic only

    static WatchdogTrigger periodic(qint64 seconds) { return {Kind::periodic, seconds}; }
    bool operator==(const WatchdogTrigger &) const = default;
};

struct WatchdogResponse
{
    enum class Kind { sendText, runCommand, notify, autoAccept };
    Kind kind = Kind::notify;
    QString text; // sendText: the text; runCommand: the command line

    bool operator==(const WatchdogResponse &) const = default;
};

struct Watchdog
{
    QUuid id;
    QString name;
    bool isEnabled = true;
    std::optional<QUuid> sessionID; // never stored in the file
    WatchdogTrigger trigger;
    WatchdogResponse response;
    WatchdogScope scope = WatchdogScope::global; // stamped by the reader

    bool operator==(const Watchdog &) const = default;
};
