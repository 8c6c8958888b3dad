// What a host project window shows like a local one, fed by the host: the usage limits,
// the sign-in state of mirrored agents, and the crown restarts under way. The host's
// events keep them current; the catch-up after each sync mends what happened while no
// window of this project listened. Main thread only.

#include "Remote/HostProjectLink.h"

#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>

void HostProjectLink::handleParityEvent(const QString &name, const QJsonObject &payload)
{
    if (name == QLatin1String("limits.updated")) {
        adoptLimits(payload);
    } else if (name == QLatin1String("session.auth")) {
        receiveSessionAuth(payload);
    } else if (name == QLatin1String("crown.restart")) {
        const std::optional<HostCrownRestartInfo> info =
            HostCrownRestartInfo::fromJson(payload.value(QStringLiteral("restart")).toObject());
        // The host tells every client about every project's restarts.
        if (info && m_hostPath && info->project == *m_hostPath)
            recordCrownRestart(*info);
    }
}

void HostProjectLink::receiveSessionAuth(const QJsonObject &payload)
{
    const QJsonValue idValue = payload.value(QStringLiteral("session"));
    if (!idValue.isString())
        return;
    const QUuid id = QUuid::fromString(idValue.toString());
    Session *session = id.isNull() ? nullptr : mirrored(id);
    std::optional<HostSessionBinding> binding = session ? session->hostBinding() : std::nullopt;
    if (!binding)
        return;
    const QJsonValue urlValue = payload.value(QStringLiteral("login_url"));
    const std::optional<QString> url = urlValue.isString() ? std::optional<QString>(urlValue.toString()) : std::nullopt;
    const QJsonValue stalledValue = payload.value(QStringLiteral("auth_stalled"));
    const bool stalled = stalledValue.isBool() ? stalledValue.toBool() : binding->info.authStalled;

    const bool wasStalled = session->isAuthStalled();
    const std::optional<QString> previousURL = binding->info.loginURL;
    binding->info.authStalled = stalled;
    // Every event says where the page is now: one without a page clears it.
    binding->info.loginURL = url;
    session->setHostBinding(binding);

    // The host repeats its event for every scan and change of state; the owner hears
    // once per page.
    if (url && url != previousURL)
        Q_EMIT notice(QStringLiteral("Sign-in needed"),
                      session->name() + QStringLiteral(" is waiting for a login — open the login page from its window."),
                      QStringLiteral("authStall-") + HostSessionInfo::wireID(id));
    if (stalled != wasStalled) {
        session->setAuthStalledAt(stalled ? std::optional<QDateTime>(QDateTime::currentDateTimeUtc()) : std::nullopt);
        if (SessionManager *manager = m_manager.data())
            manager->reviewVisibility(session);
        session->postChange(Session::sessionStateDidChange);
    }
    Q_EMIT changed();
}

void HostProjectLink::syncParity(int)
{
    requestLimits();
    if (!m_hostPath)
        return;
    // Applied whatever sync runs by then: the list says what runs on the host now.
    ask(QStringLiteral("crown.restarts"), QJsonObject{{QStringLiteral("project"), *m_hostPath}},
        [this](const HostClient::Reply &reply) {
            if (!reply.error)
                receiveCrownRestarts(reply.result.value_or(QJsonValue()).toObject());
        });
}

void HostProjectLink::receiveCrownRestarts(const QJsonObject &result)
{
    // An answer without its list says nothing about what runs: nothing is ended on it.
    const QJsonValue restarts = result.value(QStringLiteral("restarts"));
    if (!restarts.isArray())
        return;
    for (const QJsonValue &value : restarts.toArray()) {
        const std::optional<HostCrownRestartInfo> info = HostCrownRestartInfo::fromJson(value.toObject());
        if (info && m_hostPath && info->project == *m_hostPath) {
            recordCrownRestart(*info);
            return;
        }
    }
    // The restart this window followed is gone from the host's list: it ended there while
    // nobody here listened. The panel learns it ended instead of waiting for ever.
    if (!m_crownRestart || m_crownRestart->isFinal())
        return;
    const HostCrownRestartInfo ended = m_crownRestart->finishedElsewhere();
    m_crownRestart.reset();
    if (onCrownRestart)
        onCrownRestart(ended);
}
