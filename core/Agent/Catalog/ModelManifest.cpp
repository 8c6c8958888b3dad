#include "Agent/Catalog/ModelManifest.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Platform/WebService.h"
#include "Platform/TestHost.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

namespace {
constexpr int requestTimeoutMs = 8000;
constexpr int waitDeadlineMs = 9000;
// A manifest lists a few dozen models in a few kilobytes; the wait alone would let a
// service pour gigabytes into memory before it ends.
constexpr qint64 maxManifestBytes = qint64(8) << 20;

std::optional<QStringList> stringArray(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList kept;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        const QString text = ModelIdentifierRules::trimSpacesAndTabs(element.toString());
        if (!text.isEmpty())
            kept.append(text);
    }
    if (kept.isEmpty())
        return std::nullopt;
    // Efforts are typed into agents: only plain words pass.
    return ModelIdentifierRules::acceptableEfforts(kept);
}

// Model lists change what is typed into terminals, so they come only over TLS. Tests
// serve them from a plain loopback server, which only a test run may use.
bool isAllowedAddress(const QUrl &url)
{
    if (url.scheme() == QLatin1String("https"))
        return !url.host().isEmpty();
    return TestHost::isTestLoopbackURL(url);
}
}

const QUrl &ModelManifest::defaultURL()
{
    static const QUrl url = WebService::url(QStringLiteral("/api/agents/models.json"));
    return url;
}

std::optional<ModelManifest::Manifest> ModelManifest::fetch(const QUrl &baseURL, const QString &channel)
{
    if (!baseURL.isValid() || !isAllowedAddress(baseURL))
        return std::nullopt;
    QUrl url = baseURL;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("channel"), channel);
    url.setQuery(query);
    if (!url.isValid())
        return std::nullopt;

    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    request.setTransferTimeout(requestTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);

    // A manager of this thread's own: the wait below runs this thread's events, and the
    // reply must not outlive the call.
    QNetworkAccessManager manager;
    QEventLoop loop;
    QNetworkReply *reply = manager.get(request);
    WebService::capReply(reply, maxManifestBytes);
    std::optional<QByteArray> body;
    bool answered = false;
    QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
        answered = true;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299)
            body = reply->readAll();
        loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(waitDeadlineMs);
    if (!answered)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!answered) {
        reply->disconnect();
        reply->abort();
    }
    delete reply;
    if (!answered || !body)
        return std::nullopt;
    return parse(*body);
}

std::optional<ModelManifest::Manifest> ModelManifest::parse(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue agentsValue = document.object().value(QStringLiteral("agents"));
    if (!agentsValue.isObject())
        return std::nullopt;
    const QJsonObject agents = agentsValue.toObject();

    Manifest manifest;
    for (auto it = agents.begin(); it != agents.end(); ++it) {
        if (!it.value().isObject())
            continue;
        const QJsonObject agent = it.value().toObject();
        AgentModelList list;
        const QJsonValue modelsValue = agent.value(QStringLiteral("models"));
        QJsonArray models;
        if (modelsValue.isArray()) {
            const QJsonArray array = modelsValue.toArray();
            if (std::all_of(array.begin(), array.end(), [](const QJsonValue &v) { return v.isObject(); }))
                models = array;
        }
        for (const QJsonValue &modelValue : models) {
            const QJsonObject model = modelValue.toObject();
            const QJsonValue idValue = model.value(QStringLiteral("id"));
            if (!idValue.isString())
                continue;
            const QString id = ModelIdentifierRules::trimSpacesAndTabs(idValue.toString());
            if (id.isEmpty() || !ModelIdentifierRules::isAcceptableModelID(id))
                continue;
            ModelCatalogEntry entry;
            entry.id = id;
            const QJsonValue displayName = model.value(QStringLiteral("displayName"));
            if (displayName.isString())
                entry.displayName = ModelIdentifierRules::cleanDisplayName(displayName.toString());
            entry.efforts = stringArray(model.value(QStringLiteral("efforts")));
            const QJsonValue defaultEffort = model.value(QStringLiteral("defaultEffort"));
            if (defaultEffort.isString() && ModelIdentifierRules::isAcceptableEffort(defaultEffort.toString()))
                entry.defaultEffort = defaultEffort.toString();
            entry.isDefault = model.value(QStringLiteral("default")) == QJsonValue(true);
            list.models.append(entry);
        }
        list.efforts = stringArray(agent.value(QStringLiteral("efforts")));
        manifest.insert(it.key(), list);
    }
    return manifest;
}
