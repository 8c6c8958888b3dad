#include "Updates/WhatsNewFeed.h"

#include "Platform/WebService.h"
#include "ProductIdentity.h"
#include "Updates/QRVNUpdater.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>

namespace {
constexpr int transferTimeoutMs = 8000;

QUrl serviceURL(const QString &path, const QString &channel)
{
    QUrl url = WebService::url(path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("channel"), channel);
    url.setQuery(query);
    return url;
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
    const QUrl url = feedURL();
    if (!WebService::maySend(url)) {
        QTimer::singleShot(0, QCoreApplication::instance(), [completion = std::move(completion)] {
            if (completion)
                completion(std::nullopt);
        });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    QString appName = ProductIdentity::current().appName;
    appName.remove(QLatin1Char(' '));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString(appName + QLatin1Char('/') + QRVNUpdater::currentVersion()));
    QNetworkReply *reply = WebService::network().get(request);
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
