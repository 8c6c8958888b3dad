#include "WatchdogManager.h"

#include "Agent/Terminal/AgentStateMonitor.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Diagnostics/DiagRedactor.h"
#include "GraphemeText.h"
#include "NotificationManager.h"
#include "OwnerShellCommand.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"
#include "ProjectTrust.h"
#include "Session.h"
#include "SessionManager.h"
#include "WatchdogStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>

namespace {
WatchdogManager::UserNotifier &notifier()
{
    static WatchdogManager::UserNotifier installed;
    return installed;
}

QString upperUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Types into a session only while its agent runs: a tab that fell back to its shell
// would run the text (or a command's output) as a command line.
void typeInto(QPointer<Session> session, const QByteArray &bytes)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [session, bytes] {
            if (!session || session->agentHasEnded() || session->state() == SessionState::exited)
                return;
            if (AgentTerminalView *view = session->terminalView())
                view->sendViewInput(bytes);
        },
        Qt::QueuedConnection);
}

// Claude Code draws its confirmation menu a moment before the menu takes keys: a "1" that
// arrives with the drawing is lost and the tab waits at the menu for good. The answer waits
// until the screen has been quiet this long (checked every step, for at most the limit),
// and goes only to a menu that is still there.
constexpr int kMenuQuietMs = 400;
constexpr int kMenuCheckMs = 100;
constexpr int kMenuLimitMs = 10000;
const QString kNotAConfirmMenu = QStringLiteral(": auto-accept skipped \u2014 not an agent confirm menu");

QString bytesNote(const QString &text)
{
    return QStringLiteral(" (%1 bytes)").arg(text.toUtf8().size());
}
}

void WatchdogManager::setUserNotifier(UserNotifier n)
{
    notifier() = std::move(n);
}

WatchdogManager::WatchdogManager(SessionManager *sessions, QObject *parent)
    : QObject(parent)
    , m_sessions(sessions)
{
    m_watchdogs = loadGlobal();
    rescheduleTimers();
    NotificationCenter::defaultCenter().addObserver(Session::sessionStateDidChange, m_sessions, this,
                                                    [this](const Notification &) { sessionsChanged(); });
}

WatchdogManager::~WatchdogManager()
{
    NotificationCenter::defaultCenter().removeObservers(this);
    qDeleteAll(m_periodicTimers);
}

QList<Watchdog> WatchdogManager::loadGlobal() const
{
    const QString path = WatchdogStore::globalPath();
    if (std::optional<QList<Watchdog>> rules = WatchdogStore::load(path, WatchdogScope::global))
        return *rules;
    const QList<Watchdog> defaults = WatchdogStore::defaultGlobalWatchdogs();
    // A file that exists but does not decode is the owner's to fix: never written over.
    if (!QFileInfo::exists(path))
        WatchdogStore::save(defaults, path);
    return defaults;
}

QString WatchdogManager::projectFile() const
{
    return m_projectDir ? WatchdogStore::projectPath(*m_projectDir) : QString();
}

void WatchdogManager::loadForProject(const std::optional<QString> &projectDir)
{
    m_projectDir = projectDir;
    m_projectContent.reset();
    QList<Watchdog> rules = loadGlobal();
    if (projectDir) {
        // Read once and kept: what is approved is the content these rules came from.
        if (const std::optional<QByteArray> content = WatchdogStore::read(projectFile())) {
            if (const std::optional<QList<Watchdog>> project = WatchdogStore::decode(*content, WatchdogScope::project)) {
                rules += *project;
                m_projectContent = *content;
            }
        }
    }
    m_watchdogs = rules;
    rescheduleTimers();
    NotificationCenter::defaultCenter().post(watchdogsDidChange);
}

void WatchdogManager::approveProjectRules()
{
    if (!m_projectDir)
        return;
    // The owner was shown the rules as loaded; a file changed since then is loaded again
    // for the owner to look at, not approved unseen.
    if (m_projectContent)
        ProjectTrust::approveFile(projectFile(), *m_projectContent);
    loadForProject(m_projectDir);
}

bool WatchdogManager::isAwaitingApproval(const Watchdog &rule) const
{
    return rule.scope == WatchdogScope::project
        && (!m_projectContent || !ProjectTrust::isFileApproved(projectFile(), *m_projectContent));
}

bool WatchdogManager::mayFire(const Watchdog &rule) const
{
    // Checked at every firing, so an edit of the project file stops its rules at once.
    return rule.isEnabled && !isAwaitingApproval(rule);
}

// ---- switching a rule ------------------------------------------------------------

void WatchdogManager::toggleWatchdog(const QUuid &id)
{
    int index = -1;
    int indexInScope = -1;
    for (int i = 0, inScope = 0; i < m_watchdogs.size(); ++i) {
        if (i > 0 && m_watchdogs[i].scope != m_watchdogs[i - 1].scope)
            inScope = 0;
        if (m_watchdogs[i].id == id) {
            index = i;
            indexInScope = inScope;
            break;
        }
        ++inScope;
    }
    if (index < 0)
        return;
    Watchdog &rule = m_watchdogs[index];
    if (!persistToggle(rule, indexInScope, !rule.isEnabled))
        return;
    rule.isEnabled = !rule.isEnabled;
    if (rule.isEnabled)
        startPeriodicTimerIfNeeded(rule);
    else
        stopPeriodicTimer(rule.id);
    NotificationCenter::defaultCenter().post(watchdogsDidChange);
}

// Re-reads the rule's own file and flips only that rule in it, so hand edits and other
// windows' toggles since the last load survive. The other file is not touched.
bool WatchdogManager::persistToggle(const Watchdog &rule, int indexInScope, bool enabled)
{
    const QString path = rule.scope == WatchdogScope::global ? WatchdogStore::globalPath() : projectFile();
    QList<Watchdog> onDisk;
    if (QFileInfo::exists(path)) {
        const std::optional<QList<Watchdog>> read = WatchdogStore::load(path, rule.scope);
        if (!read) {
            appendLog(QStringLiteral("[%1] toggle refused: %2 does not decode").arg(rule.name, path),
                      QStringLiteral("[%1] toggle refused: the rule file does not decode").arg(rule.name));
            return false;
        }
        onDisk = *read;
    } else {
        for (const Watchdog &w : std::as_const(m_watchdogs))
            if (w.scope == rule.scope)
                onDisk.append(w);
    }
    Watchdog *target = nullptr;
    for (Watchdog &w : onDisk)
        if (w.id == rule.id && !target)
            target = &w;
    // Ids that were not UUIDs are new on every read: fall back to the rule's place.
    if (!target && indexInScope < onDisk.size() && onDisk[indexInScope].name == rule.name)
        target = &onDisk[indexInScope];
    if (!target) {
        appendLog(QStringLiteral("[%1] toggle refused: the rule is no longer in %2").arg(rule.name, path),
                  QStringLiteral("[%1] toggle refused: the rule is no longer in its file").arg(rule.name));
        return false;
    }
    target->isEnabled = enabled;
    // Switching a rule of an approved file is the owner's own edit: it stays approved.
    bool asLoaded = false;
    if (rule.scope == WatchdogScope::project && m_projectContent)
        asLoaded = WatchdogStore::read(path) == m_projectContent;
    const bool wasApproved = asLoaded && ProjectTrust::isFileApproved(path, *m_projectContent);
    const QByteArray written = WatchdogStore::encode(onDisk);
    if (!WatchdogStore::save(onDisk, path)) {
        // The switch stays where it was; without a line here the owner sees only a menu
        // item that does not change.
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        appendLog(QStringLiteral("[%1] toggle refused: could not write %2: %3").arg(rule.name, path, reason),
                  QStringLiteral("[%1] toggle refused: could not write the rule file: %2").arg(rule.name, reason));
        return false;
    }
    // The rules in hand are now the written file's: an approval of what they were goes on.
    if (asLoaded)
        m_projectContent = written;
    if (wasApproved)
        ProjectTrust::approveFile(path, written);
    return true;
}

// ---- timers ----------------------------------------------------------------------

void WatchdogManager::rescheduleTimers()
{
    qDeleteAll(m_periodicTimers);
    m_periodicTimers.clear();
    for (const Watchdog &rule : std::as_const(m_watchdogs))
        startPeriodicTimerIfNeeded(rule);
}

void WatchdogManager::startPeriodicTimerIfNeeded(const Watchdog &rule)
{
    if (!rule.isEnabled || rule.trigger.kind != WatchdogTrigger::Kind::periodic || m_periodicTimers.contains(rule.id))
        return;
    auto *timer = new QTimer;
    timer->setInterval(int(std::clamp<qint64>(rule.trigger.seconds, 1, 24 * 3600 * 24) * 1000));
    const QUuid id = rule.id;
    QObject::connect(timer, &QTimer::timeout, this, [this, id] { firePeriodicWatchdog(id); });
    timer->start();
    m_periodicTimers.insert(id, timer);
}

void WatchdogManager::stopPeriodicTimer(const QUuid &id)
{
    delete m_periodicTimers.take(id);
}

void WatchdogManager::firePeriodicWatchdog(const QUuid &id)
{
    const auto it = std::find_if(m_watchdogs.cbegin(), m_watchdogs.cend(), [&](const Watchdog &w) { return w.id == id; });
    if (it == m_watchdogs.cend() || !mayFire(*it))
        return;
    const Watchdog rule = *it;
    for (Session *session : m_sessions->sessions())
        if (!rule.sessionID || *rule.sessionID == session->id())
            executeResponse(rule.response, session, rule);
}

// ---- state changes ---------------------------------------------------------------

void WatchdogManager::sessionsChanged()
{
    QSet<QUuid> present;
    const QList<Session *> sessions = m_sessions->sessions();
    for (Session *session : sessions) {
        const QUuid sid = session->id();
        present.insert(sid);
        const SessionState previous = m_previousStates.value(sid, SessionState::idle);
        const SessionState current = session->state();
        if (previous == current)
            continue;
        QPointer<Session> alive(session);
        const QList<Watchdog> rules = m_watchdogs;
        for (const Watchdog &rule : rules) {
            if (!mayFire(rule) || (rule.sessionID && *rule.sessionID != sid))
                continue;
            const bool fires = (rule.trigger.kind == WatchdogTrigger::Kind::needsAttention
                                && current == SessionState::needsAttention)
                || (rule.trigger.kind == WatchdogTrigger::Kind::idleAfterWork && sessionStateIsBusy(previous)
                    && current == SessionState::userInput);
            if (fires && alive)
                executeResponse(rule.response, session, rule);
        }
        m_previousStates.insert(sid, current);
    }
    for (auto it = m_previousStates.begin(); it != m_previousStates.end();)
        it = present.contains(it.key()) ? std::next(it) : m_previousStates.erase(it);
}

// ---- responses -------------------------------------------------------------------

void WatchdogManager::executeResponse(const WatchdogResponse &response, Session *session, const Watchdog &rule)
{
    const QString prefix = QLatin1Char('[') + rule.name + QStringLiteral("] ") + session->name();
    QPointer<Session> target(session);
    switch (response.kind) {
    case WatchdogResponse::Kind::sendText:
        appendLog(prefix + QStringLiteral(": sending text \"") + response.text + QLatin1Char('"'),
                  prefix + QStringLiteral(": sending text") + bytesNote(response.text));
        typeInto(target, response.text.toUtf8() + '\r');
        break;
    case WatchdogResponse::Kind::runCommand: {
        appendLog(prefix + QStringLiteral(": running command \"") + response.text + QLatin1Char('"'),
                  prefix + QStringLiteral(": running command") + bytesNote(response.text));
        QPointer<WatchdogManager> self(this);
        OwnerShellCommand::run(response.text, std::nullopt, 30.0, nullptr,
                               [self, target, prefix](const QString &output, qint32) {
                                   const QString trimmed = output.trimmed();
                                   if (self)
                                       self->appendLog(prefix + QStringLiteral(": command output: ") + trimmed,
                                                       prefix + QStringLiteral(": command output") + bytesNote(trimmed));
                                   typeInto(target, trimmed.toUtf8() + '\r');
                               });
        break;
    }
    case WatchdogResponse::Kind::notify: {
        appendLog(prefix + QStringLiteral(": sending notification"), prefix + QStringLiteral(": sending notification"));
        const QString title = QStringLiteral("Watchdog: ") + rule.name;
        const QString body = QStringLiteral("Session \"") + session->name() + QStringLiteral("\" triggered ") + rule.name;
        const QString identifier = QStringLiteral("watchdog-") + upperUuid(QUuid::createUuid());
        if (notifier())
            notifier()(title, body, identifier);
        else
            NotificationManager::shared().sendNotification(title, body, identifier);
        break;
    }
    case WatchdogResponse::Kind::autoAccept:
        if (session->stateMonitor().attentionIsConfirmMenu()) {
            // One answer per menu: a second rule, or the state flickering while the menu
            // settles, must not type a second "1" into whatever follows it.
            const QUuid sid = session->id();
            if (m_pendingAccepts.contains(sid))
                break;
            m_pendingAccepts.insert(sid);
            const QUuid ruleID = rule.id;
            QTimer::singleShot(kMenuQuietMs, this, [this, target, sid, ruleID, prefix] {
                answerMenuWhenSettled(target, sid, ruleID, prefix, kMenuQuietMs);
            });
        } else {
            appendLog(prefix + kNotAConfirmMenu, prefix + kNotAConfirmMenu);
        }
        break;
    }
}

void WatchdogManager::answerMenuWhenSettled(const QPointer<Session> &session, const QUuid &sessionID,
                                            const QUuid &ruleID, const QString &prefix, int waitedMs)
{
    const std::optional<QDateTime> output = session ? session->lastOutputAt() : std::nullopt;
    const bool quiet = !output || output->msecsTo(QDateTime::currentDateTime()) >= kMenuQuietMs;
    if (session && !quiet && waitedMs < kMenuLimitMs) {
        QTimer::singleShot(kMenuCheckMs, this, [this, session, sessionID, ruleID, prefix, waitedMs] {
            answerMenuWhenSettled(session, sessionID, ruleID, prefix, waitedMs + kMenuCheckMs);
        });
        return;
    }
    m_pendingAccepts.remove(sessionID);
    if (!session)
        return;
    // The rule is asked again: unticked, or its project file changed, while the menu
    // settled, it answers nothing.
    const auto rule =
        std::find_if(m_watchdogs.cbegin(), m_watchdogs.cend(), [&](const Watchdog &w) { return w.id == ruleID; });
    if (rule == m_watchdogs.cend() || !mayFire(*rule))
        return;
    if (session->state() != SessionState::needsAttention || !session->stateMonitor().attentionIsConfirmMenu()) {
        appendLog(prefix + kNotAConfirmMenu, prefix + kNotAConfirmMenu);
        return;
    }
    appendLog(prefix + QStringLiteral(": auto-accepting (sending '1')"),
              prefix + QStringLiteral(": auto-accepting (sending '1')"));
    typeInto(session, QByteArrayLiteral("1\r"));
}

// The in-memory line keeps the text (cleaned, cut at 200 characters) for the window;
// the system log gets only the rule, the session and sizes, never typed text or output.
void WatchdogManager::appendLog(const QString &line, const QString &mirror)
{
    m_log.append({QDateTime::currentDateTime(),
                  GraphemeText::left(DiagRedactor::clean(line, DiagRedactor::home(), false, std::nullopt), 200)});
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("Watchdog"),
                     QStringLiteral("[Watchdog] ") + DiagRedactor::clean(mirror, DiagRedactor::home(), false, 200));
    if (m_log.size() > 500)
        m_log.erase(m_log.begin(), m_log.begin() + (m_log.size() - 500));
}

#include "moc_WatchdogManager.cpp"
