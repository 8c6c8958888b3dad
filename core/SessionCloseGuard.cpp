/*
 * Builds the confirmation text for closing a session, or returns no value when it may close
 * unasked. A replacement judge set through setSource answers first and alone; otherwise the
 * closing session's role decides. A duty session gets a fixed text, while a crown is asked about
 * only when liveWorkers finds sessions under it.
 */
#include "SessionCloseGuard.h"

#include "Session.h"

namespace {
SessionCloseGuard::Source &replacementSource()
{
    // Built on the first call and empty until setSource fills it; this one slot is shared by every
    // caller in the process.
    static SessionCloseGuard::Source source;
    return source;
}

std::optional<SessionCloseGuard::Warning> crownWarning(const Session &crown, const QList<Session *> &sessions)
{
    const QList<Session *> workers = SessionCloseGuard::liveWorkers(crown, sessions);
    if (workers.isEmpty())
        return std::nullopt;
    QStringList names;
    for (const Session *worker : workers)
        names << worker->name();
    // Two live workers named api and docs give "2 sub-agents still running under it — api, docs —
    // would be left…"; a single one gives "1 sub-agent".
    const QString count = workers.size() == 1 ? QStringLiteral("1 sub-agent")
                                              : QString::number(workers.size()) + QStringLiteral(" sub-agents");
    return SessionCloseGuard::Warning{
        QStringLiteral("Close the Crown?"),
        count + QStringLiteral(" still running under it — ") + names.join(QStringLiteral(", "))
            + QStringLiteral(" — would be left with nobody to ")
            + QStringLiteral("report to. Closing does not stop them; it only stops anyone from hearing ")
            + QStringLiteral("back."),
        QStringLiteral("Close Anyway")};
}
}

void SessionCloseGuard::setSource(Source source)
{
    replacementSource() = std::move(source);
}

QList<Session *> SessionCloseGuard::liveWorkers(const Session &crown, const QList<Session *> &sessions)
{
    QList<Session *> workers;
    if (crown.role() != SessionRole::orchestrator)
        return workers;
    // Whatever its own role, a session that names this crown as its parent reports to it.
    for (Session *session : sessions) {
        // The null test must come first, since the other two read through the pointer.
        if (session && session->parentOrchestratorId() == crown.id() && session->state() != SessionState::exited)
            workers.append(session);
    }
    return workers;
}

std::optional<SessionCloseGuard::Warning> SessionCloseGuard::warning(const Session &closing,
                                                                     const QList<Session *> &sessions)
{
    // An empty function tests false, and calling it would throw. A replacement's nullopt is final:
    // the role is then not looked at.
    if (const Source &source = replacementSource())
        return source(closing, sessions);
    switch (closing.role()) {
    case SessionRole::plain:
        return std::nullopt;
    case SessionRole::duty:
        // Whatever it is doing now: we cannot see the monitors it runs.
        return Warning{QStringLiteral("Close the Duty Session?"),
                       QStringLiteral("Any production Monitors this tab was asked to run live only inside it and end "
                                      "when it closes — restarting the crown will not bring them back. Quorvane can't "
                                      "tell whether any are running right now."),
                       QStringLiteral("Close Anyway")};
    case SessionRole::orchestrator:
        return crownWarning(closing, sessions);
    }
    return std::nullopt;
}
