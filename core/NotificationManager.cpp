/*
 * Turns session changes into notices, a launcher count and window title prefixes, and routes each
 * notice to the host sink, the desktop service or the system log. A state or list change runs
 * sessionsChanged, which compares each session with its remembered state, sends what is new and
 * hands the count to updateDockBadge. Notices go through sendNotification, which tries the sink
 * first and otherwise reaches post on the main thread. A click comes back through
 * handleActivation, which reads the session out of the notice's identifier. The sink is shared by
 * the whole process and guarded by a mutex; the remembered states belong to the instance.
 */
#include "NotificationManager.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/Diag.h"
#include "Platform/DesktopNotifications.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <mutex>

namespace {
const QString kCategory = QStringLiteral("Notifications");

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read or replace the slot only while holding sinkMutex. As function-local statics, both exist
// from their first use, whatever the order in which other statics are set up.
NotificationManager::Sink &sinkSlot()
{
    static NotificationManager::Sink sink;
    return sink;
}

// The session part of a notice identifier; handleActivation parses it back.
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// The window's own title without a count we put in front of it earlier.
QString titleWithCount(const QString &title, int count)
{
    // Anchored at the start, so only a leading count goes. "(3) Project" becomes "(2) Project" for
    // a count of 2 and plain "Project" for 0; without the removal the prefixes would pile up.
    static const QRegularExpression countPrefix(QStringLiteral("\\A\\(\\d+\\) "));
    QString base = title;
    base.remove(countPrefix);
    return count > 0 ? QStringLiteral("(%1) ").arg(count) + base : base;
}
}

// Allocated once and not deleted here, so no destructor runs during static teardown, when the Qt
// objects it relies on may already be gone.
NotificationManager &NotificationManager::shared()
{
    static NotificationManager *instance = new NotificationManager;
    return *instance;
}

// The sink is looked at once for the click connection, which is why it has to be set before this
// runs. Both observed events lead to the same full pass over the sessions.
NotificationManager::NotificationManager(std::optional<QDBusConnection> bus, QObject *parent)
    : QObject(parent)
    , m_desktop(new DesktopNotifications(std::move(bus), this))
{
    // With a sink (host mode) nobody is at the screen to click a notice.
    if (m_desktop->isConnected() && !ownerNoticeSink())
        connect(m_desktop, &DesktopNotifications::activated, this, &NotificationManager::handleActivation);
    for (const QLatin1String name : {Session::sessionStateDidChange, Session::sessionListDidChange}) {
        NotificationCenter::defaultCenter().addObserver(name, nullptr, this, [this](const Notification &) {
            sessionsChanged();
        });
    }
}

NotificationManager::~NotificationManager()
{
    // The observers hold a bare pointer to this object, so they have to go before it does.
    NotificationCenter::defaultCenter().removeObservers(this);
}

void NotificationManager::setOwnerNoticeSink(Sink sink)
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

// Returns a copy, so callers run the sink with the lock released; a sink that sets or reads the
// sink itself does not deadlock.
NotificationManager::Sink NotificationManager::ownerNoticeSink()
{
    const std::lock_guard<std::mutex> lock(sinkMutex());
    return sinkSlot();
}

bool NotificationManager::canUseNotifications() const
{
    return m_desktop->isConnected();
}

void NotificationManager::setWindows(NotificationWindows windows)
{
    m_windows = std::move(windows);
}

void NotificationManager::requestAuthorization()
{
    if (!canUseNotifications()) {
        SystemLog::write(SystemLog::Level::Info, kCategory,
                         QStringLiteral("[NotificationManager] notices go to the system log: ")
                             + m_desktop->unavailableReason().value_or(QString()));
        // The reason has now been logged, so a later failed post does not log it again.
        m_toldWhyLogOnly = true;
        return;
    }
    m_desktop->requestCapabilities([](const std::optional<QString> &error) {
        if (error) {
            SystemLog::write(SystemLog::Level::Warning, kCategory,
                             QStringLiteral("[NotificationManager] Authorization error: ") + *error);
        }
    });
}

void NotificationManager::sendNotification(const QString &title, const QString &body, const QString &identifier)
{
    // The sink runs at once on the caller's thread, before the hop to the main thread, so it must
    // cope with being called from different threads. With a sink set, neither the desktop service
    // nor the log is used.
    if (const Sink sink = ownerNoticeSink()) {
        sink(title, body, identifier);
        return;
    }
    // The desktop service is used from the main thread only. The guarded pointer turns the queued
    // call into a no-op if the manager has been destroyed by then.
    if (!MainQueue::isMainThread()) {
        QPointer<NotificationManager> self(this);
        MainQueue::async([self, title, body, identifier] {
            if (self)
                self->post(title, body, identifier);
        });
        return;
    }
    post(title, body, identifier);
}

void NotificationManager::logNotice(const QString &title, const QString &body)
{
    SystemLog::write(SystemLog::Level::Info, kCategory, QStringLiteral("[NotificationManager] ") + title
                                                            + QStringLiteral(": ") + body);
}

// Main thread only. A notice ends in the log when there is no connection or when the service
// reports an error; a delivered one is not logged. The reply may arrive after the manager is gone,
// hence the guarded pointer and the copies of title and body.
void NotificationManager::post(const QString &title, const QString &body, const QString &identifier)
{
    if (!canUseNotifications()) {
        logNotice(title, body);
        return;
    }
    QPointer<NotificationManager> self(this);
    m_desktop->post(identifier, ProductIdentity::current().appName, title, body,
                    [self, title, body](const std::optional<QString> &error) {
                        if (!self || !error)
                            return;
                        if (const auto reason = self->m_desktop->unavailableReason()) {
                            // No service answers on this bus: the notice lives on in the log.
                            if (!self->m_toldWhyLogOnly) {
                                self->m_toldWhyLogOnly = true;
                                SystemLog::write(SystemLog::Level::Info, kCategory,
                                                 QStringLiteral("[NotificationManager] notices go to the system log: ")
                                                     + *reason);
                            }
                            self->logNotice(title, body);
                            return;
                        }
                        // The rate check covers the diagnostic entry alone; the notice itself is
                        // logged on every failure.
                        if (Diag::shouldLog(QStringLiteral("notification_failed"), 3600,
                                            QDateTime::currentDateTimeUtc())) {
                            Diag::log(DiagLevel::warning, QStringLiteral("notification_failed"), kCategory,
                                      QStringLiteral("could not deliver a notification: ") + *error);
                        }
                        // Any other refusal (a bus still starting, a time-out, a full
                        // service) must not swallow what the owner was to be told.
                        self->logNotice(title, body);
                    });
}

// Walks every session of every window on each event, since the event does not say here which
// session changed. If no window list has been provided, the count is 0 and the remembered states
// are emptied.
void NotificationManager::sessionsChanged()
{
    const QList<NotificationWindow *> windows = m_windows.all ? m_windows.all() : QList<NotificationWindow *>{};
    // Only the active session of the key window counts as being looked at; the active tab of
    // another window still gives notices.
    const Session *focused = nullptr;
    if (NotificationWindow *key = m_windows.key ? m_windows.key() : nullptr) {
        if (SessionManager *manager = key->sessionManager())
            focused = manager->activeSession();
    }

    int count = 0;
    QSet<QUuid> seen;
    for (NotificationWindow *window : windows) {
        SessionManager *manager = window ? window->sessionManager() : nullptr;
        if (!manager)
            continue;
        for (Session *session : manager->sessions()) {
            seen.insert(session->id());
            // A session not met before counts as idle. One that first shows up as userInput
            // therefore gives no "finished" notice, while one that first shows up as
            // needsAttention does give its notice.
            const SessionState previous = m_previousStates.value(session->id(), SessionState::idle);
            const SessionState current = session->state();
            // Stays empty when there is no parent, or when the parent is not an orchestrator in
            // the same manager; the session then answers to the owner directly.
            std::optional<SessionState> crownState;
            if (const auto parent = session->parentOrchestratorId()) {
                for (const Session *candidate : manager->sessions()) {
                    if (candidate->id() == *parent && candidate->role() == SessionRole::orchestrator) {
                        crownState = candidate->state();
                        break;
                    }
                }
            }
            // A worker held at its agent's own start-up question waits for the owner, whom
            // its crown cannot stand in for.
            const bool ownerFacing =
                !crownState || *crownState == SessionState::exited || session->waitsAtStartupConfirmation();
            // A stalled sign-in or an unrelayed notice counts even for a worker whose crown is
            // alive, while needsAttention counts only if the owner has to act. A session adds at
            // most 1, and the focused one is included.
            if (session->isAuthStalled() || session->hasUnrelayedNotice()
                || (ownerFacing && current == SessionState::needsAttention))
                ++count;
            // Acts on the change, not the state, so a session that stays in needsAttention is
            // announced once however often this runs.
            if (ownerFacing && current != previous && session != focused) {
                // Going from idle to userInput is no finished turn and stays silent; from another
                // state it is announced.
                if (current == SessionState::userInput && previous != SessionState::idle) {
                    sendNotification(session->agent().displayName() + QStringLiteral(" finished"),
                                     session->name() + QStringLiteral(" is waiting for input"),
                                     QStringLiteral("finished-") + uuidText(session->id()));
                } else if (current == SessionState::needsAttention) {
                    sendNotification(QStringLiteral("Session needs attention"),
                                     session->name()
                                         + (session->waitsAtStartupConfirmation()
                                                ? QStringLiteral(" \u2014 answer its start-up question before it takes its task")
                                                : QStringLiteral(" \u2014 permission prompt or error")),
                                     QStringLiteral("needsAttention-") + uuidText(session->id()));
                }
            }
            // Stored even when no notice went out, so a change seen in the focused tab is not
            // announced later when the focus moves elsewhere.
            m_previousStates.insert(session->id(), current);
        }
    }
    // Forgets sessions that no window lists, so the table does not grow; one that returns starts
    // again from idle.
    for (auto it = m_previousStates.begin(); it != m_previousStates.end();) {
        if (seen.contains(it.key()))
            ++it;
        else
            it = m_previousStates.erase(it);
    }
    updateDockBadge(count);
}

// The work is queued on the main thread, so badgeCount keeps its old value until the queue gets to
// it.
void NotificationManager::updateDockBadge(int count)
{
    QPointer<NotificationManager> self(this);
    MainQueue::async([self, count] {
        if (!self)
            return;
        // m_launcherCount starts empty rather than 0, so the first count is sent even when it is
        // 0.
        self->m_badgeCount = count;
        // Every state change of every session is evaluated; the launcher hears only changes.
        if (self->m_launcherCount != count) {
            self->m_launcherCount = count;
            self->m_desktop->setLauncherCount(ProductIdentity::current().bundleId, count);
        }
        // The windows are fetched again here because some may have closed since the call was
        // queued. Titles are checked even when the count is unchanged, so a window opened in the
        // meantime gets its prefix too.
        const QList<NotificationWindow *> windows =
            self->m_windows.all ? self->m_windows.all() : QList<NotificationWindow *>{};
        for (NotificationWindow *window : windows) {
            const std::optional<QString> shown = window ? window->windowTitle() : std::nullopt;
            if (!shown)
                continue;
            const QString title = titleWithCount(*shown, count);
            if (title != *shown)
                window->setWindowTitle(title);
        }
    });
}

// Splits at the first dash, as the UUID has dashes of its own: "finished-" plus a UUID leaves the
// whole UUID. The kind must not be empty but is otherwise ignored, and an identifier without a
// valid UUID does nothing.
void NotificationManager::handleActivation(const QString &identifier)
{
    const qsizetype dash = identifier.indexOf(QLatin1Char('-'));
    if (dash <= 0 || dash + 1 >= identifier.size())
        return;
    const QUuid id = QUuid::fromString(identifier.mid(dash + 1));
    if (id.isNull())
        return;
    QPointer<NotificationManager> self(this);
    MainQueue::async([self, id] {
        if (!self || !self->m_windows.all)
            return;
        for (NotificationWindow *window : self->m_windows.all()) {
            SessionManager *manager = window ? window->sessionManager() : nullptr;
            if (!manager)
                continue;
            // Below 0 means this window does not list the session, so the search goes on; the
            // first window that does list it ends the search.
            const qsizetype index = manager->sessions().indexOf(manager->sessionWithId(id));
            if (index < 0)
                continue;
            window->bringToFront();
            window->switchToSession(index);
            return;
        }
    });
}
