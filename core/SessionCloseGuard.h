#pragma once
// Whether closing a session needs the owner's confirmation first, and its words: the duty
// watcher always, a crown while any of its workers is alive. It closes and shows nothing.

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class Session;

namespace SessionCloseGuard {
struct Warning
{
    QString title;
    QString message;
    QString confirmTitle; // "Close Anyway"
    bool operator==(const Warning &) const = default;
};

using Source = std::function<std::optional<Warning>(const Session &closing, const QList<Session *> &sessions)>;

// The crown's workers whose process has not exited, in the order of `sessions` (hidden
// ones count); empty for a session that is not a crown.
QList<Session *> liveWorkers(const Session &crown, const QList<Session *> &sessions);
// `sessions` is every session of the closing one's window, hidden ones included, in tab order.
std::optional<Warning> warning(const Session &closing, const QList<Session *> &sessions);
// Tests of the callers stand in their own judge; empty brings back the real one.
void setSource(Source source);
}
