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

#include <cmath>
#include <memory>

namespace {
constexpr int transferTimeoutMs = 8000;
// The notes of every build run to some hundred kilobytes.
constexpr qint64 maxFeedBytes = qint64(8) << 20;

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

std::optional<QList<ReleaseNote>> WhatsNewFeed::parse(const QByteArray &body)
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
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const QJsonValue version = object.value(QLatin1String("version"));
        const QJsonValue build = object.value(QLatin1String("build"));
        const QJsonValue date = object.value(QLatin1String("date"));
        const QJsonValue text = object.value(QLatin1String("notes"));
        if (!version.isString() || !date.isString() || !text.isString() || !build.isDouble())
            return std::nullopt;
        // A build is a whole number; 12.5 or 1e300 is another type.
        const double number = build.toDouble();
        if (number != std::floor(number) || std::abs(number) > 9007199254740992.0)
            return std::nullopt;
        notes.append({version.toString(), qint64(number), date.toString(), text.toString()});
    }
    return notes;
}

QString WhatsNewFeed::plainText(const QString &html)
{
    QString text = html;
    text.replace(QLatin1String("<li>"), QStringLiteral("• "), Qt::CaseInsensitive);
    for (const char *tag : {"</li>", "</p>", "<br>", "<br/>", "<br />"})
        text.replace(QLatin1String(tag), QStringLiteral("\n"), Qt::CaseInsensitive);
    for (;;) {
        const qsizetype open = text.indexOf(QLatin1Char('<'));
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(QLatin1Char('>'), open);
        if (close < 0)
            break;
        text.remove(open, close - open + 1);
    }
    text.replace(QLatin1String("&amp;"), QStringLiteral("&"));
    text.replace(QLatin1String("&lt;"), QStringLiteral("<"));
    text.replace(QLatin1String("&gt;"), QStringLiteral(">"));
    text.replace(QLatin1String("&quot;"), QStringLiteral("\""));
    text.replace(QLatin1String("&#39;"), QStringLiteral("'"));
    while (text.contains(QLatin1String("\n\n\n")))
        text.replace(QLatin1String("\n\n\n"), QStringLiteral("\n\n"));
    // Blanks and line breaks only, as the feed's authors write them.
    qsizetype first = 0;
    qsizetype last = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
    while (first < last && blank(text.at(first)))
        ++first;
    while (last > first && blank(text.at(last - 1)))
        --last;
    return text.mid(first, last - first);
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
    const std::shared_ptr<const bool> tooLarge = WebService::capReply(reply, maxFeedBytes);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, completion = std::move(completion)] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::optional<QList<ReleaseNote>> notes;
        if (!*tooLarge && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
            notes = parse(reply->readAll());
        if (completion)
            completion(notes);
    });
}
