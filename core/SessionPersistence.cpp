#include "SessionPersistence.h"

#include "Agent/Providers/AgentProvider.h"
#include "Diagnostics/Diag.h"
#include "Platform/AtomicFile.h"
#include "ProductIdentity.h"
#include "Session.h"
#include "SessionManager.h"
#include "Platform/MonotonicClock.h"
#include "Platform/RegularFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace {

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// An optional field read with its expected type: absent or null is none; a value of
// another type rejects the record, as a strict decoder would.
template<typename T>
bool readOptional(const QJsonObject &object, const QString &key, std::optional<T> &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.isBool())
            return false;
        out = value.toBool();
    } else {
        if (!value.isString())
            return false;
        out = value.toString();
    }
    return true;
}

// Never through QFile: a FIFO at the path (or a link to one) would hold the main thread,
// and every window with it, until something wrote into it. A link the owner made to a
// file of theirs is still read.
RegularFile::Read readDocument(const QString &path)
{
    return RegularFile::readAll(path, RegularFile::Links::follow);
}

template<typename T>
void writeOptional(QJsonObject &object, const QString &key, const std::optional<T> &value)
{
    if (value)
        object.insert(key, *value);
}

} // namespace

// --- records ---

SessionRole SessionPersistence::SavedSession::effectiveRole() const
{
    if (role) {
        if (const auto named = sessionRoleFromRawValue(*role))
            return *named;
    }
    return isOrchestrator.value_or(false) ? SessionRole::orchestrator : SessionRole::plain;
}

QJsonObject SessionPersistence::SavedSession::toJson() const
{
    QJsonObject o{{QStringLiteral("name"), name}};
    writeOptional(o, QStringLiteral("worktreePath"), worktreePath);
    writeOptional(o, QStringLiteral("agentType"), agentType);
    writeOptional(o, QStringLiteral("isOrchestrator"), isOrchestrator);
    writeOptional(o, QStringLiteral("role"), role);
    writeOptional(o, QStringLiteral("agentSessionID"), agentSessionID);
    writeOptional(o, QStringLiteral("transcriptPath"), transcriptPath);
    writeOptional(o, QStringLiteral("exited"), exited);
    writeOptional(o, QStringLiteral("tabID"), tabID);
    writeOptional(o, QStringLiteral("parentOrchestratorID"), parentOrchestratorID);
    writeOptional(o, QStringLiteral("spawnModel"), spawnModel);
    writeOptional(o, QStringLiteral("spawnReasoningEffort"), spawnReasoningEffort);
    writeOptional(o, QStringLiteral("dismissed"), dismissed);
    if (remote)
        o.insert(QStringLiteral("remote"), remote->toJson());
    return o;
}

std::optional<SessionPersistence::SavedSession> SessionPersistence::SavedSession::fromJson(const QJsonObject &o)
{
    SavedSession s;
    if (!o.value(QStringLiteral("name")).isString())
        return std::nullopt;
    s.name = o.value(QStringLiteral("name")).toString();
    const bool typed = readOptional(o, QStringLiteral("worktreePath"), s.worktreePath)
                       && readOptional(o, QStringLiteral("agentType"), s.agentType)
                       && readOptional(o, QStringLiteral("isOrchestrator"), s.isOrchestrator)
                       && readOptional(o, QStringLiteral("role"), s.role)
                       && readOptional(o, QStringLiteral("agentSessionID"), s.agentSessionID)
                       && readOptional(o, QStringLiteral("transcriptPath"), s.transcriptPath)
                       && readOptional(o, QStringLiteral("exited"), s.exited)
                       && readOptional(o, QStringLiteral("tabID"), s.tabID)
                       && readOptional(o, QStringLiteral("parentOrchestratorID"), s.parentOrchestratorID)
                       && readOptional(o, QStringLiteral("spawnModel"), s.spawnModel)
                       && readOptional(o, QStringLiteral("spawnReasoningEffort"), s.spawnReasoningEffort)
                       && readOptional(o, QStringLiteral("dismissed"), s.dismissed);
    if (!typed)
        return std::nullopt;
    const QJsonValue remote = o.value(QStringLiteral("remote"));
    if (!remote.isUndefined() && !remote.isNull()) {
        s.remote = remote.isObject() ? RemoteSessionSpec::fromJson(remote.toObject()) : std::nullopt;
        if (!s.remote)
            return std::nullopt;
    }
    return s;
}

QJsonObject SessionPersistence::SessionsFile::toJson() const
{
    QJsonArray list;
    for (const SavedSession &s : sessions)
        list.append(s.toJson());
    return {{QStringLiteral("projectDir"), projectDir}, {QStringLiteral("sessions"), list}};
}

std::optional<SessionPersistence::SessionsFile> SessionPersistence::SessionsFile::fromJson(const QJsonObject &o)
{
    if (!o.value(QStringLiteral("projectDir")).isString() || !o.value(QStringLiteral("sessions")).isArray())
        return std::nullopt;
    SessionsFile file;
    file.projectDir = o.value(QStringLiteral("projectDir")).toString();
    for (const QJsonValue &value : o.value(QStringLiteral("sessions")).toArray()) {
        const std::optional<SavedSession> saved =
            value.isObject() ? SavedSession::fromJson(value.toObject()) : std::nullopt;
        if (!saved)
            return std::nullopt;
        file.sessions << *saved;
    }
    return file;
}

QByteArray SessionPersistence::SessionsFile::encoded() const
{
    // QJsonObject keeps its keys sorted, so every level comes out in key order.
    return QJsonDocument(toJson()).toJson(QJsonDocument::Indented);
}

std::optional<SessionPersistence::SessionsFile> SessionPersistence::SessionsFile::decode(const QByteArray &data)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}

// --- the service ---

SessionPersistence &SessionPersistence::shared()
{
    static SessionPersistence *instance = new SessionPersistence;
    return *instance;
}

SessionPersistence::SessionPersistence(const std::optional<QString> &configDir)
    : m_configDir(configDir.value_or(ProductIdentity::current().configDirPath()))
{
}

SessionPersistence::~SessionPersistence() = default;

QList<SessionPersistence::SavedSession> SessionPersistence::records(const QList<Session *> &sessions)
{
    QList<SavedSession> result;
    for (const Session *session : sessions) {
        if (session->agent().id() == QLatin1String("shell") || session->hostBinding())
            continue;
        SavedSession s;
        s.name = session->name();
        s.worktreePath = session->worktreePath();
        s.agentType = session->agent().id();
        s.isOrchestrator = session->role() == SessionRole::orchestrator;
        s.role = sessionRoleRawValue(session->role());
        s.agentSessionID = session->agentSessionID();
        s.transcriptPath = session->agentTranscriptPath();
        if (session->state() == SessionState::exited)
            s.exited = true;
        s.tabID = uuidText(session->id());
        if (const auto parent = session->parentOrchestratorId())
            s.parentOrchestratorID = uuidText(*parent);
        s.spawnModel = session->spawnModel();
        s.spawnReasoningEffort = session->spawnReasoningEffort();
        if (session->isDismissed())
            s.dismissed = true;
        s.remote = session->remote();
        result << s;
    }
    return result;
}

QString SessionPersistence::fileName(const QString &projectKey)
{
    QString rewritten = projectKey;
    rewritten.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char(' '), QLatin1Char('_'));
    if (projectKey.startsWith(QLatin1String("remote://")))
        rewritten.replace(QLatin1Char(':'), QLatin1Char('_'));
    return QStringLiteral("sessions_") + rewritten + QStringLiteral(".json");
}

SessionPersistence::Owner SessionPersistence::ownerOf(const QString &path, const QString &projectKey) const
{
    const RegularFile::Read read = readDocument(path);
    if (!read.data) {
        if (read.error == ENOENT && !read.refused)
            return Owner::none;
        // One that merely could not be opened just now may hold every tab; a FIFO, device
        // or folder in its place is no list of anybody's.
        return !read.refused && AtomicFile::isPassingOpenError(read.error) ? Owner::unknown : Owner::unreadable;
    }
    const std::optional<SessionsFile> doc = SessionsFile::decode(*read.data);
    if (!doc)
        return Owner::unreadable;
    return doc->projectDir == projectKey ? Owner::key : Owner::other;
}

QString SessionPersistence::sessionsPath(const QString &projectKey)
{
    // Keys such as "/w/a b" and "/w/a_b" share a file name. The document's "projectDir"
    // tells whose a file is: a key that finds its name taken by another key uses the name
    // with a short hash of itself, so neither project overwrites or deletes the other's tabs.
    const QString plain = m_configDir + QLatin1Char('/') + fileName(projectKey);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(projectKey.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    QString hashed = plain;
    hashed.insert(hashed.size() - 5, QLatin1Char('~') + hash);
    if (ownerOf(hashed, projectKey) == Owner::key)
        return hashed;
    return ownerOf(plain, projectKey) == Owner::other ? hashed : plain;
}

void SessionPersistence::write(const SessionsFile &file)
{
    // The documents name every project and conversation: the folder is the owner's alone.
    if (AtomicFile::makeDirs(m_configDir, 0700))
        QFile::setPermissions(m_configDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = sessionsPath(file.projectDir);
    const Owner owner = ownerOf(path, file.projectDir);
    if (owner == Owner::unknown)
        return; // whose it is cannot be told: it stays as it is until it can be read
    if (owner == Owner::unreadable)
        AtomicFile::keepAside(path);
    AtomicFile::write(path, file.encoded(), 0600);
}

void SessionPersistence::saveSessions(const SessionManager &manager)
{
    const QString key = manager.projectKey().value_or(QDir::currentPath());
    const QList<SavedSession> saved = withCarried(key, records(manager.sessions()));
    if (saved.isEmpty())
        return;
    write({key, saved});
}

void SessionPersistence::saveOrClearSessions(const SessionManager &manager)
{
    const QString key = manager.projectKey().value_or(QDir::currentPath());
    const QList<SavedSession> saved = withCarried(key, records(manager.sessions()));
    if (saved.isEmpty())
        clearSavedSessions(key);
    else
        write({key, saved});
}

void SessionPersistence::saveAtClose(const SessionManager &manager)
{
    const std::optional<QString> key = manager.projectKey();
    bool waiting = false;
    if (key) {
        const auto pending = m_autosaveTimers.constFind(*key);
        if (pending != m_autosaveTimers.constEnd() && pending->manager.data() == &manager) {
            if (QTimer *timer = pending->timer) {
                timer->stop();
                timer->deleteLater();
            }
            m_autosaveTimers.remove(*key);
            waiting = true;
        }
    }
    saveSessions(manager);
    // What the waiting autosave would have done with nothing left to save.
    if (waiting && withCarried(*key, records(manager.sessions())).isEmpty())
        clearSavedSessions(*key);
}

void SessionPersistence::autosave(SessionManager *manager, double delaySeconds)
{
    const std::optional<QString> key = manager ? manager->projectKey() : std::nullopt;
    if (!key)
        return;
    const qint64 delayMs = std::lround(delaySeconds * 1000);
    const qint64 now = MonotonicClock::nowMs();
    const QString projectKey = *key;
    PendingAutosave &pending = m_autosaveTimers[projectKey];
    if (!pending.timer) {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, timer, projectKey] {
            timer->deleteLater();
            const QPointer<SessionManager> manager = m_autosaveTimers.take(projectKey).manager;
            if (!manager)
                return;
            const QList<SavedSession> saved = withCarried(projectKey, records(manager->sessions()));
            if (saved.isEmpty())
                clearSavedSessions(projectKey);
            else
                write({projectKey, saved});
        });
        pending.timer = timer;
        pending.firstRequestMs = now;
    }
    pending.manager = manager;
    // Each request restarts the quiet period, but changes that never pause for a whole
    // delay (a crown whose usage keeps changing) must not postpone the save for ever: a
    // kill would lose every tab change since the last write.
    const qint64 due = std::min(now + delayMs, pending.firstRequestMs + 2 * delayMs);
    pending.timer->start(int(std::max<qint64>(0, due - now)));
}

void SessionPersistence::keepUnreadableAside(const QString &path)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFile::exists(aside); ++n)
        aside = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    const bool renamed = QFile::rename(path, aside);
    Diag::log(DiagLevel::warning, QStringLiteral("sessions_file_unreadable"), QStringLiteral("SessionPersistence"),
              renamed ? QStringLiteral("sessions file could not be read; kept aside")
                      : QStringLiteral("sessions file could not be read nor kept aside"),
              {{QStringLiteral("path"), path}, {QStringLiteral("keptAs"), renamed ? aside : QString()}});
}

std::optional<SessionPersistence::SessionsFile> SessionPersistence::loadSessionsFile(const QString &projectKey)
{
    const RegularFile::Read read = readDocument(sessionsPath(projectKey));
    return read.data ? SessionsFile::decode(*read.data) : std::nullopt;
}

QList<SessionPersistence::SavedSession> SessionPersistence::withCarried(const QString &projectKey,
                                                                       const QList<SavedSession> &saved) const
{
    return saved + m_carried.value(projectKey);
}

void SessionPersistence::clearSavedSessions(const QString &projectKey)
{
    const QString path = sessionsPath(projectKey);
    switch (ownerOf(path, projectKey)) {
    case Owner::key:
        QFile::remove(path);
        break;
    case Owner::unreadable:
        // Nobody can tell whose it was, and it may be the owner's only record of the tabs.
        keepUnreadableAside(path);
        break;
    case Owner::none:
    case Owner::other:
    case Owner::unknown:
        break;
    }
}
