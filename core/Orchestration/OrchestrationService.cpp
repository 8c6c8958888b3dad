#include "Orchestration/OrchestrationService.h"

#include "Orchestration/OrchestrationHost.h"
#include "Orchestration/OrchestrationHosts.h"
#include "Orchestration/ReadSteerTools.h"
#include "Orchestration/SpawnTool.h"
#include "Platform/MainQueue.h"
#include "Platform/ReplaceableShared.h"
#include "Session.h"
#include "SessionManager.h"

#include <variant>

OrchestrationService::~OrchestrationService() = default;

std::optional<QString> OrchestrationService::validatedModel(const QString &raw)
{
    const QString trimmed = raw.trimmed();
    // A leading "-" would make the model an option of the agent's command line.
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('-')))
        return std::nullopt;
    static const QString allowed =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:@_/");
    for (QChar c : trimmed) {
        if (!allowed.contains(c))
            return std::nullopt;
    }
    return trimmed;
}

QString OrchestrationService::idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QString> OrchestrationService::stringArg(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString().trimmed();
}

bool OrchestrationService::boolArg(const QJsonObject &args, const QString &key, bool fallback)
{
    const QJsonValue value = args.value(key);
    return value.isBool() ? value.toBool() : fallback;
}

QJsonObject OrchestrationService::runOnMain(const std::function<QJsonObject()> &fn)
{
    std::variant<QJsonObject, OrchestrationError> outcome{QJsonObject()};
    MainQueue::sync([&] {
        try {
            outcome = fn();
        } catch (const OrchestrationError &error) {
            outcome = error;
        }
    });
    if (const auto *error = std::get_if<OrchestrationError>(&outcome))
        throw *error;
    return std::get<QJsonObject>(outcome);
}

std::pair<OrchestrationHost *, QUuid> OrchestrationService::resolveCrown(const QString &orchestrator)
{
    const QUuid crown = QUuid::fromString(orchestrator.trimmed());
    if (crown.isNull())
        throw OrchestrationError::noWindow();
    // Only a live crown speaks for its workers: an ordinary tab or a crown whose agent
    // has gone must not steer anyone through a bridge left behind.
    const auto found = OrchestrationHosts::session(crown);
    if (!found || found->first->role() != SessionRole::orchestrator || found->first->state() == SessionState::exited)
        throw OrchestrationError::noWindow();
    OrchestrationHost *host = OrchestrationHosts::hostOwning(crown);
    if (!host)
        throw OrchestrationError::noWindow();
    return {host, crown};
}

std::pair<OrchestrationHost *, QUuid> OrchestrationService::resolveSession(const QString &orchestrator,
                                                                            const QJsonObject &args)
{
    const std::optional<QString> text = stringArg(args, QStringLiteral("session_id"));
    const QUuid target = text ? QUuid::fromString(*text) : QUuid();
    if (target.isNull())
        throw OrchestrationError::badArgs(QStringLiteral("'session_id' is required"));
    return {resolveCrown(orchestrator).first, target};
}

Session *OrchestrationService::addressableSession(const QUuid &id, const QList<Session *> &sessions,
                                                  const std::optional<QUuid> &parent, AddressScope scope)
{
    if (!parent)
        return nullptr;
    for (Session *s : sessions) {
        if (s->id() != id)
            continue;
        if (s->parentOrchestratorId() == parent)
            return s;
        if (scope == AddressScope::workersAndDuty && s->role() == SessionRole::duty)
            return s;
    }
    return nullptr;
}

QJsonObject OrchestrationService::dispatch(const QString &orchestrator, const QString &tool, const QJsonObject &args)
{
    if (tool == QLatin1String("spawn"))
        return SpawnTool::spawn(orchestrator, args);
    if (tool == QLatin1String("status"))
        return ReadSteerTools::status(orchestrator, args);
    if (tool == QLatin1String("list"))
        return ReadSteerTools::list(orchestrator);
    if (tool == QLatin1String("say"))
        return ReadSteerTools::say(orchestrator, args);
    if (tool == QLatin1String("result"))
        return ReadSteerTools::result(orchestrator, args);
    if (tool == QLatin1String("dismiss") || tool == QLatin1String("restore"))
        return ReadSteerTools::setHidden(orchestrator, args, tool == QLatin1String("dismiss"));
    throw OrchestrationError::badArgs(QStringLiteral("unknown tool '") + tool + QLatin1Char('\''));
}

QJsonObject OrchestrationService::handle(const QString &orchestrator, const QString &tool, const QJsonObject &args)
{
    try {
        QJsonObject result;
        if (tool == QLatin1String("merge") || tool == QLatin1String("close"))
            throw OrchestrationError::other(QStringLiteral("The ") + tool
                                            + QStringLiteral(" tool is not available in this build."));
        // Spawn hops to the main thread itself: its git work stays on this thread.
        if (MainQueue::isMainThread() || tool == QLatin1String("spawn"))
            result = dispatch(orchestrator, tool, args);
        else
            result = runOnMain([&] { return dispatch(orchestrator, tool, args); });
        return {{QStringLiteral("ok"), true}, {QStringLiteral("result"), result}};
    } catch (const OrchestrationError &error) {
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error.description()}};
    }
}

QJsonObject OrchestrationService::removeMergedWorktree(const QString &, const QString &, const QString &)
{
    return QJsonObject{{QStringLiteral("removed"), false},
                       {QStringLiteral("error"), QStringLiteral("OrchestrationService is not available in this build")}};
}

OrchestrationService &OrchestrationService::shared()
{
    return ReplaceableShared<OrchestrationService>::get();
}

void OrchestrationService::setShared(OrchestrationService *replacement)
{
    ReplaceableShared<OrchestrationService>::set(replacement);
}
