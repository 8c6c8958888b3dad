/*
 * Fetches the release notes of the running channel, checks their JSON and turns their HTML into
 * plain text. fetch() asks the web service, hands a complete successful reply to parse(), and
 * reports either the whole list or nothing to its completion. toShow() and plainText() work on the
 * result without touching the network. plainText() depends on the order of its steps, since tags
 * must be gone before the character references bring angle brackets back.
 */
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
        // With 41 last seen, builds 43, 42 and 41 give 43 and 42; with 43 last seen nothing is
        // newer and the fallback below gives the first entry, 43.
        if (note.build > lastSeenBuild)
            newer.append(note);
    }
    if (newer.isEmpty() && !notes.isEmpty())
        newer.append(notes.first());
    return newer;
}

// One malformed entry rejects the whole body, so a caller cannot mistake a partial list for a full
// one.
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
        // Up to 2^53 (9007199254740992) a double holds each whole number exactly, and the bound
        // also keeps the conversion to qint64 in range.
        if (number != std::floor(number) || std::abs(number) > 9007199254740992.0)
            return std::nullopt;
        notes.append({version.toString(), qint64(number), date.toString(), text.toString()});
    }
    return notes;
}

namespace {
// Every occurrence, in one pass: QString::replace moves the whole rest of the text once per
// thousand matches, which a feed of millions of tags makes slow.
QString replacedAll(const QString &text, QLatin1String needle, const QString &replacement, Qt::CaseSensitivity cs)
{
    qsizetype at = text.indexOf(needle, 0, cs);
    if (at < 0)
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (; at >= 0; at = text.indexOf(needle, from, cs)) {
        out.append(QStringView(text).mid(from, at - from));
        out.append(replacement);
        // The search goes on behind the match in the source text, so a replacement that contains
        // the needle is not replaced again.
        from = at + needle.size();
    }
    out.append(QStringView(text).mid(from));
    return out;
}

// Repeatedly cutting the first "<" through the first ">" after it, in one pass: nothing
// before a cut holds a "<", so each search goes on where the last cut ended.
QString withoutTags(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = text.indexOf(QLatin1Char('<'), from);
        const qsizetype close = open < 0 ? -1 : text.indexOf(QLatin1Char('>'), open);
        // A "<" with no ">" after it ends the loop, and the text from there on is kept: "a<b>c<d"
        // becomes "ac<d".
        if (close < 0)
            break;
        out.append(QStringView(text).mid(from, open - from));
        from = close + 1;
    }
    out.append(QStringView(text).mid(from));
    return out;
}

// Turning every three line breaks in a row into two until none are left leaves any run of
// three or more as two.
QString withShortBreakRuns(const QString &text)
{
    QString out;
    out.reserve(text.size());
    qsizetype run = 0;
    for (const QChar c : text) {
        // Four breaks count 1, 2, 3, 4 and the first two are kept. Any other character, a carriage
        // return included, starts the count again.
        run = c == QLatin1Char('\n') ? run + 1 : 0;
        if (run <= 2)
            out.append(c);
    }
    return out;
}
}

QString WhatsNewFeed::plainText(const QString &html)
{
    // List items and breaks have to be replaced while their tags still exist, as withoutTags()
    // drops whatever tags remain. "<LI>One</li>" becomes a bullet, "One" and a line break; a tag
    // with attributes, such as "<li class=x>", matches none of these needles and is simply
    // removed.
    QString text = replacedAll(html, QLatin1String("<li>"), QStringLiteral("• "), Qt::CaseInsensitive);
    for (const char *tag : {"</li>", "</p>", "<br>", "<br/>", "<br />"})
        text = replacedAll(text, QLatin1String(tag), QStringLiteral("\n"), Qt::CaseInsensitive);
    text = withoutTags(text);
    // Decoded after the tags are cut, so that an escaped "&lt;b&gt;" survives as the visible text
    // "<b>".
    text = replacedAll(text, QLatin1String("&amp;"), QStringLiteral("&"), Qt::CaseSensitive);
    text = replacedAll(text, QLatin1String("&lt;"), QStringLiteral("<"), Qt::CaseSensitive);
    text = replacedAll(text, QLatin1String("&gt;"), QStringLiteral(">"), Qt::CaseSensitive);
    text = replacedAll(text, QLatin1String("&quot;"), QStringLiteral("\""), Qt::CaseSensitive);
    text = replacedAll(text, QLatin1String("&#39;"), QStringLiteral("'"), Qt::CaseSensitive);
    text = withShortBreakRuns(text);
    // Blanks and line breaks only, as the feed's authors write them.
    qsizetype first = 0;
    qsizetype last = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'); };
    // In a text of blanks alone, first runs up to last and the result is empty.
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
        // Even a refused request answers through the event loop, so the completion does not run
        // inside the caller's own call to fetch().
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
    // Spaces would split the name into several User-Agent tokens: "My App" is sent as "MyApp/" and
    // the version.
    appName.remove(QLatin1Char(' '));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString(appName + QLatin1Char('/') + QRVNUpdater::currentVersion()));
    QNetworkReply *reply = WebService::network().get(request);
    const std::shared_ptr<const bool> tooLarge = WebService::capReply(reply, maxFeedBytes);
    // The reply is the context object as well, so the connection and the completion it holds go
    // away with the reply.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, completion = std::move(completion)] {
        // Deletion waits for the event loop, so the reply can still be read below.
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        std::optional<QList<ReleaseNote>> notes;
        // A missing status reads as 0 and fails the range test. The size flag is tested first, so
        // a body over the cap is not parsed.
        if (!*tooLarge && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
            notes = parse(reply->readAll());
        if (completion)
            completion(notes);
    });
}
