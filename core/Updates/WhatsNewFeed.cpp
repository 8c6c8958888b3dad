#include "Updates/WhatsNewFeed.h"

#include "Platform/BuildConstants.h"
#include "Platform/TestHost.h"
#include "ProductIdentity.h"
#include "Updates/QRVNUpdater.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {
constexpr int transferTimeoutMs = 8000;

QUrl &originOverride()
{
    static QUrl origin;
    return origin;
}

QUrl serviceURL(const QString &path, const QString &channel)
{
    QUrl url;
    if (!originOverride().isEmpty()) {
        url = originOverride();
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(QString::fromUtf8(BuildConstants::webHost));
    }
    url.setPath(path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("channel"), channel);
    url.setQuery(query);
    return url;
}

QNetworkAccessManager &network()
{
    // Main thread only: the feed is asked for from a button, and its answer is read there.
    static QNetworkAccessManager *manager = new QNetworkAccessManager;
    return *manager;
}
}

QUrl WhatsNewFeed::feedURL()
{
    return serviceURL(QStringLiteral("/api/releases.json"), ProductIdentity::current().channel);
}

QUrl WhatsNewFeed::releasesPageURL(const QString &channel)
{
    return serviceURL(QStringLiteral("/releases/"), channel);
}

bool WhatsNewFeed::setServiceOriginForTesting(const QUrl &origin)
{
    if (origin.isEmpty()) {
        originOverride() = QUrl();
        return true;
    }
    if (!TestHost::isTestLoopbackURL(origin))
        return false;
    originOverride() = origin;
    return true;
}

QList<ReleaseNote> WhatsNewFeed::toShow(const QList<ReleaseNote> &notes, qint64 lastSeenBuild)
{
    QList<ReleaseNote> newer;
    for (const ReleaseNote &note : notes) {
        if (note.build > lastSeenBuild)
            newer.append(note);
    }
    if (newer.isEmpty() && !notes.isEmpty())
        newer.append(notes.first());
    return newer;
}

std::optional<QList<ReleaseNote>> WhatsNewFeed::decode(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue releases = document.object().value(QLatin1String("releases"));
    if (!releases.isArray())
        return std::nullopt;
    QList<ReleaseNote> notes;
    for (const QJsonValue &value : releases.toArray()) {
        const QJsonObject object = value.toObject();
        const QJsonValue version = object.value(QLatin1String("version"));
        const QJsonValue build = object.value(QLatin1String("build"));
        // A note without its version or build cannot be ordered against what was seen.
        if (!value.isObject() || !version.isString() || !build.isDouble())
            return std::nullopt;
        ReleaseNote note;
        note.version = version.toString();
        note.build = build.toInteger();
        note.date = object.value(QLatin1String("date")).toString();
        note.notes = object.value(QLatin1String("notes")).toString();
        notes.append(note);
    }
    return notes;
}

void WhatsNewFeed::fetch(std::function<void(std::optional<QList<ReleaseNote>>)> completion)
{
    QNetworkRequest request(feedURL());
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    QString appName = ProductIdentity::current().appName;
    appName.remove(QLatin1Char(' '));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString(appName + QLatin1Char('/') + QRVNUpdater::currentVersion()));
    QNetworkReply *reply = network().get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::optional<QList<ReleaseNote>> notes;
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
            notes = decode(reply->readAll());
        if (completion)
            completion(notes);
    });
}
