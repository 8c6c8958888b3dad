#include "Player/YouTubeMetadata.h"

#include "Platform/TestHost.h"
#include "Platform/WebService.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

namespace {
// Titles come in about a kilobyte and thumbnails in tens of them.
constexpr qint64 maxAnswerBytes = qint64(8) << 20;

QUrl &serviceOrigin()
{
    static QUrl origin(QStringLiteral("https://www.youtube.com"));
    return origin;
}

QUrl &imageOrigin()
{
    static QUrl origin(QStringLiteral("https://i.ytimg.com"));
    return origin;
}

// Titles and thumbnails come from outside: they are asked for over TLS only, so nobody
// on the way can swap them; the loopback fake of a test run is the one exception.
bool mayGoOut(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || TestHost::isTestLoopbackURL(url));
}

QUrl onOrigin(const QUrl &origin, const QString &path)
{
    QUrl url(origin);
    url.setPath(path);
    return mayGoOut(url) ? url : QUrl();
}

// Qt waits for ever on a server that took the request and went quiet; the player would
// say "Loading…" for good. A minute without a byte ends it, as is usual.
constexpr int quietLimitMs = 60000;
int g_quietLimitForTestingMs = 0;

QNetworkAccessManager &network()
{
    static QNetworkAccessManager *manager = [] {
        auto *m = new QNetworkAccessManager;
        // A redirect may never step down from TLS to plain http.
        m->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return m;
    }();
    return *manager;
}
}

void YouTubeMetadata::setQuietLimitForTesting(int milliseconds)
{
    g_quietLimitForTestingMs = milliseconds;
}

void YouTubeMetadata::setOrigins(const QUrl &service, const QUrl &image)
{
    serviceOrigin() = service;
    imageOrigin() = image;
}

QUrl YouTubeMetadata::oembedURL(const QString &id)
{
    QUrl watch(serviceOrigin());
    watch.setPath(QStringLiteral("/watch"));
    QUrlQuery watchQuery;
    watchQuery.addQueryItem(QStringLiteral("v"), id);
    watch.setQuery(watchQuery);
    QUrl url = onOrigin(serviceOrigin(), QStringLiteral("/oembed"));
    if (url.isEmpty())
        return url;
    url.setQuery(QStringLiteral("format=json&url=")
                     + QString::fromLatin1(QUrl::toPercentEncoding(watch.toString(QUrl::FullyEncoded))),
                 QUrl::StrictMode);
    return url;
}

QUrl YouTubeMetadata::thumbnailURL(const QString &id)
{
    return onOrigin(imageOrigin(), QStringLiteral("/vi/") + id + QStringLiteral("/hqdefault.jpg"));
}

std::optional<YTTrack> YouTubeMetadata::trackFromAnswer(const QString &id, const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue title = object.value(QLatin1String("title"));
    const QJsonValue author = object.value(QLatin1String("author_name"));
    return YTTrack{id, title.isString() ? title.toString() : QStringLiteral("YouTube video"),
                   author.isString() ? author.toString() : QString()};
}

void YouTubeMetadata::get(const QUrl &url, QObject *context, std::function<void(std::optional<QByteArray>)> done)
{
    if (!mayGoOut(url))
        return;
    QNetworkRequest request(url);
    request.setTransferTimeout(g_quietLimitForTestingMs > 0 ? g_quietLimitForTestingMs : quietLimitMs);
    QNetworkReply *reply = network().get(request);
    WebService::capReply(reply, maxAnswerBytes);
    QPointer<QObject> guard(context);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, guard, done = std::move(done)] {
        reply->deleteLater();
        if (!guard)
            return;
        // An HTTP error status still carries a body worth reading; a transport error
        // carries none.
        const bool transportError = reply->error() != QNetworkReply::NoError
            && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        done(transportError ? std::nullopt : std::optional<QByteArray>(reply->readAll()));
    });
}

void YouTubeMetadata::fetch(const QString &id, QObject *context, std::function<void(std::optional<YTTrack>)> completion)
{
    const QUrl url = oembedURL(id);
    if (url.isEmpty()) {
        completion(std::nullopt);
        return;
    }
    get(url, context, [id, completion = std::move(completion)](std::optional<QByteArray> body) {
        completion(body ? trackFromAnswer(id, *body) : std::nullopt);
    });
}
