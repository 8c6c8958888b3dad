#pragma once
// The application's auth-stall coordinator for one test: the real one, with the agents'
// real login files and timers, over the test's own sessions, its owner notices recorded
// instead of shown. Shared while it lives.

#include "AuthStallCoordinator.h"
#include "Session.h"

#include <QList>
#include <QString>

#include <functional>

struct RecordedAuthNotices
{
    struct Notice
    {
        QString title, body, identifier;
    };

    explicit RecordedAuthNotices(std::function<QList<Session *>()> sessions)
        : coordinator(dependencies(notices, std::move(sessions)))
    {
        AuthStallCoordinator::setShared(&coordinator);
    }
    ~RecordedAuthNotices() { AuthStallCoordinator::setShared(nullptr); }
    RecordedAuthNotices(const RecordedAuthNotices &) = delete;
    RecordedAuthNotices &operator=(const RecordedAuthNotices &) = delete;

    QList<Notice> notices;
    AuthStallCoordinator coordinator;

private:
    static AuthStallCoordinator::Dependencies dependencies(QList<Notice> &into,
                                                           std::function<QList<Session *>()> sessions)
    {
        AuthStallCoordinator::Dependencies d = AuthStallCoordinator::defaultDependencies();
        d.notify = [&into](const QString &title, const QString &body, const QString &identifier) {
            into << Notice{title, body, identifier};
        };
        d.sessions = std::move(sessions);
        return d;
    }
};
