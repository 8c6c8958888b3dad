#pragma once
// Whether closing a session needs the owner's confirmation first (the duty watcher, a
// crown with live workers). This build does not judge that yet: asking logs that once
// and gives no warning, unless a replacement judge is set.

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
};

using Source = std::function<std::optional<Warning>(const Session &closing, const QList<Session *> &sessions)>;

std::optional<Warning> warning(const Session &closing, const QList<Session *> &sessions);
// Tests stand in their own judge; empty brings back the build's own.
void setSource(Source source);
}
