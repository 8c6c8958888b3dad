#include "Host/HostParityState.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Agent/Limits/ClaudeLimitsService.h"
#include "Agent/Limits/CodexLimitsService.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Host/HostLimitsWire.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"

#include <QTimer>

namespace {
double secondsSince1970(const QDateTime &at)
{
    return double(at.toMSecsSinceEpoch()) / 1000.0;
}
}

HostParityState::HostParityState(HostRuntime &runtime)
    : m_runtime(&runtime)
{
    seedLimits = [] { return seedFrom(ClaudeLimitsService::shared().get(), CodexLimitsService::shared().get()); };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    m_observers << center.addObserver(Session::sessionUsageDidChange, nullptr, this, [this](const Notification &note) {
        for (Session *session : namedSessions(note.object, note.userInfo))
            noteUsage(session);
    });
    m_observers << center.addObserver(Session::sessionStateDidChange, nullptr, this, [this](const Notification &note) {
        for (Session *session : namedSessions(note.object, note.userInfo))
            noteStall(session);
    });
}

HostParityState::~HostParityState()
{
    for (const quint64 id : std::as_const(m_observers))
        NotificationCenter::defaultCenter().removeObserver(id);
}

QHash<QUuid, QString> &HostParityState::loginURLs()
{
    static QHash<QUuid, QString> urls;
    return urls;
}

QList<Session *> HostParityState::namedSessions(const void *object, const QVariantMap &userInfo) const
{
    SessionManager *manager = m_runtime ? m_runtime->owns(object) : nullptr;
    if (!manager)
        return {};
    const std::optional<QUuid> id = HostRuntime::notedSessionID(userInfo.value(Session::sessionIDKey));
    if (!id)
        return manager->sessions();
    QList<Session *> named;
    for (Session *session : manager->sessions()) {
        if (session->id() == *id)
            named << session;
    }
    return named;
}

// ---- Usage limits

std::map<QString, AgentLimits> HostParityState::seedFrom(const AgentLimitsService *claude,
                                                         const AgentLimitsService *codex)
{
    std::map<QString, AgentLimits> seeds;
    const auto add = [&seeds](const char *agent, const AgentLimitsService *service) {
        if (!service)
            return;
        if (const std::optional<AgentLimits> limits = service->currentLimits())
            seeds.emplace(QLatin1String(agent), *limits);
    };
    add("claude", claude);
    add("codex", codex);
    return seeds;
}

QJsonObject HostParityState::limitsFields(const QString &agent, const AccountLimits &record)
{
    return {{QStringLiteral("agent"), agent},
            {QStringLiteral("limits"), HostLimitsWire::encode(record.limits)},
            {QStringLiteral("observed_at"), secondsSince1970(record.observedAt)}};
}

QJsonArray HostParityState::limitsList() const
{
    std::map<QString, AccountLimits> accounts = accountLimits;
    if (seedLimits) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const auto &[agent, limits] : seedLimits()) {
            if (!limits.isEmpty())
                accounts.emplace(agent, AccountLimits{limits, now}); // a stored entry stays
        }
    }
    QJsonArray list;
    for (const auto &[agent, record] : accounts)
        list << limitsFields(agent, record);
    return list;
}

std::optional<HostAnswer> HostParityState::handle(const QString &op, const QJsonObject &)
{
    if (op == QLatin1String("limits.get"))
        return QJsonObject{{QStringLiteral("limits"), limitsList()}};
    return std::nullopt;
}

void HostParityState::noteUsage(Session *session)
{
    const std::optional<AgentLimits> limits = session->limits();
    if (!limits || limits->isEmpty())
        return;
    const QString agent = session->agent().id();
    if (const auto held = accountLimits.find(agent); held != accountLimits.end() && held->second.limits == *limits)
        return;
    const AccountLimits record{*limits, QDateTime::currentDateTimeUtc()};
    accountLimits[agent] = record;
    if (m_runtime)
        m_runtime->broadcast(HostProtocol::event(QStringLiteral("limits.updated"), limitsFields(agent, record)));
}

QJsonObject HostParityState::sessionFields(const Session &session)
{
    QJsonObject fields;
    if (const std::optional<AgentLimits> limits = session.limits(); limits && !limits->isEmpty())
        fields.insert(QStringLiteral("limits"), HostLimitsWire::encode(*limits));
    if (const std::optional<qint64> tokens = session.contextTokens())
        fields.insert(QStringLiteral("context_tokens"), *tokens);
    if (const std::optional<qint64> window = session.contextWindowSize())
        fields.insert(QStringLiteral("context_window"), *window);
    if (const auto url = loginURLs().constFind(session.id()); url != loginURLs().cend())
        fields.insert(QStringLiteral("login_url"), *url);
    return fields;
}

// ---- Login stalls and links

void HostParityState::noteStall(Session *session)
{
    const bool stalled = session->isAuthStalled();
    const auto last = lastStalled.constFind(session->id());
    if (last != lastStalled.cend() && *last == stalled)
        return;
    // The first look at a session that is not stalled is only recorded.
    const bool announce = last != lastStalled.cend() || stalled;
    lastStalled.insert(session->id(), stalled);
    const QPointer<Session> alive(session);
    scanNow(session);
    if (announce && alive)
        emitAuth(session);
}

bool HostParityState::containsHTTP(const QByteArray &bytes)
{
    return bytes.contains("http");
}

void HostParityState::noteOutput(const QUuid &id, const QByteArray &bytes)
{
    if (scanScheduled.contains(id))
        return;
    if (!loginURLs().contains(id) && !lastStalled.value(id, false) && !containsHTTP(bytes))
        return;
    scanScheduled.insert(id);
    QTimer::singleShot(scanDelayMs, this, [this, id] {
        scanScheduled.remove(id);
        if (!m_runtime)
            return;
        const std::variant<HostRuntime::Found, HostError> found = m_runtime->lookup(HostRuntime::idText(id));
        if (const auto *hit = std::get_if<HostRuntime::Found>(&found))
            scanNow(hit->session);
    });
}

void HostParityState::scanNow(Session *session)
{
    const AgentTerminalView *view = session->terminalView();
    if (!view || session->agent().id() == QLatin1String("shell"))
        return;
    const std::optional<QString> url =
        HostLoginURL::extract(view->currentScreenText().split(QLatin1Char('\n')), view->engine().columns(),
                              session->isAuthStalled());
    QHash<QUuid, QString> &urls = loginURLs();
    const auto held = urls.constFind(session->id());
    const std::optional<QString> before = held == urls.cend() ? std::nullopt : std::optional<QString>(*held);
    if (url == before)
        return;
    if (url)
        urls.insert(session->id(), *url);
    else
        urls.remove(session->id());
    const QPointer<Session> alive(session);
    emitAuth(session);
    // The runtime refreshes the session's record, which carries the link, on this.
    if (alive)
        session->postChange(Session::sessionUsageDidChange);
}

void HostParityState::forget(const QUuid &id)
{
    loginURLs().remove(id);
    lastStalled.remove(id);
}

void HostParityState::emitAuth(Session *session)
{
    if (!m_runtime)
        return;
    const auto *manager = qobject_cast<const SessionManager *>(session->manager());
    QJsonObject fields{{QStringLiteral("session"), HostRuntime::idText(session->id())},
                       {QStringLiteral("project"), manager ? manager->projectDir().value_or(QString()) : QString()},
                       {QStringLiteral("name"), session->name()},
                       {QStringLiteral("agent"), session->agent().id()},
                       {QStringLiteral("auth_stalled"), session->isAuthStalled()}};
    if (const auto url = loginURLs().constFind(session->id()); url != loginURLs().cend())
        fields.insert(QStringLiteral("login_url"), *url);
    m_runtime->broadcast(HostProtocol::event(QStringLiteral("session.auth"), fields));
}

// ---- The link finder

namespace HostLoginURL {
namespace {
const char *const kPhrases[] = {"sign in",      "sign-in",       "log in",      "paste code",  "browser didn't open",
                                "authenticate", "one-time code", "device code", "enter code",  "login method"};
const char *const kFragments[] = {"oauth", "authorize", "/login", "device", "/auth/", "signin", "sign-in"};
const QString kScheme = QStringLiteral("https://");

// Characters as the screen shows them: a surrogate pair is one.
qsizetype characters(const QString &text)
{
    qsizetype count = 0;
    for (const QChar c : text) {
        if (!c.isLowSurrogate())
            ++count;
    }
    return count;
}

QString clean(const QString &text)
{
    qsizetype cut = text.size();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char(' ') || c == QChar(0x2502) || c == QLatin1Char('"') || c == QLatin1Char('>')) {
            cut = i;
            break;
        }
    }
    QString out = text.left(cut);
    while (!out.isEmpty() && QStringLiteral(".,;:)]'").contains(out.back()))
        out.chop(1);
    return out;
}

template <std::size_t N>
bool containsAny(const QString &lower, const char *const (&needles)[N])
{
    for (const char *needle : needles) {
        if (lower.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}
}

std::optional<QString> extract(const QStringList &lines, int cols, bool stalled)
{
    if (!stalled && !containsAny(lines.join(QLatin1Char('\n')).toLower(), kPhrases))
        return std::nullopt;
    std::optional<QString> result;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const qsizetype at = line.lastIndexOf(kScheme);
        if (at < 0)
            continue;
        QString candidate = line.mid(at);
        if (characters(line) >= cols - 1) {
            for (qsizetype j = i + 1; j < lines.size(); ++j) {
                const QString piece = ModelIdentifierRules::trimSpacesAndTabs(lines.at(j));
                if (piece.isEmpty() || piece.contains(QLatin1Char(' ')))
                    break;
                candidate += piece;
                i = j;
                if (characters(lines.at(j)) < cols - 1)
                    break;
            }
        }
        const QString cleaned = clean(candidate);
        if (cleaned.size() <= kScheme.size() + 3)
            continue;
        if (containsAny(cleaned.toLower(), kFragments))
            result = cleaned;
    }
    return result;
}
}
