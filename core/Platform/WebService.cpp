#include "WebService.h"

#include "BuildConstants.h"
#include "TestHost.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {
constexpr qint64 maxPostAnswerBytes = qint64(1) << 20;

QUrl &originOverride()
{
    static QUrl origin;
    return origin;
}
}

QUrl WebService::url(const QString &path)
{
    QUrl url;
    if (!originOverride().isEmpty()) {
        url = originOverride();
    } else {
        url.setScheme(QStringLiteral("https"));
        url.setHost(QString::fromUtf8(BuildConstants::webHost));
    }
    url.setPath(path);
    return url;
}

bool WebService::maySend(const QUrl &url)
{
    if (TestHost::isActive())
        return TestHost::isTestLoopbackURL(url);
    return url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

bool WebService::setOriginForTesting(const QUrl &origin)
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

QNetworkAccessManager &WebService::network()
{
    static QNetworkAccessManager *manager = new QNetworkAccessManager;
    return *manager;
}

std::shared_ptr<const bool> WebService::capReply(QNetworkReply *reply, qint64 maxBytes)
{
    auto ended = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, ended, maxBytes](qint64 received, qint64 announced) {
        if (*ended || (received <= maxBytes && announced <= maxBytes))
            return;
        *ended = true;
        reply->abort();
    });
    return ended;
}

std::shared_ptr<const bool> WebService::boundAnswerTime(QNetworkReply *reply, int timeoutMs)
{
    // The transfer time-out ends only a silent exchange. Once the body is out, the same
    // time bounds the whole answer; the body itself is not bounded, a large one may take
    // long on a slow link.
    auto tooSlow = std::make_shared<bool>(false);
    if (timeoutMs <= 0)
        return tooSlow;
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                     [reply, tooSlow, timeoutMs, armed = false](qint64 sent, qint64 total) mutable {
                         if (armed || total <= 0 || sent < total)
                             return;
                         armed = true;
                         QTimer::singleShot(timeoutMs, reply, [reply, tooSlow] {
                             if (reply->isFinished())
                                 return;
                             *tooSlow = true;
                             reply->abort();
                         });
                     });
    return tooSlow;
}

void WebService::followRepostRedirectsOnly(QNetworkReply *reply, const QUrl &origin)
{
    // Followed only when it stays on the service's origin (another one would escape the
    // address check before the request) and sends the same POST again (307, 308). After a
    // 301, 302 or 303 the client asks for the new address with a GET and no body, whose
    // 2xx would count the POST as delivered: the redirect's own status is the answer.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl &target) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl to = origin.resolved(target);
        const auto port = [](const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
        const bool sameOrigin = to.scheme() == origin.scheme() && to.host() == origin.host() && port(to) == port(origin);
        if (sameOrigin && (status == 307 || status == 308))
            Q_EMIT reply->redirectAllowed();
        else
            reply->abort();
    });
}

void WebService::postJson(const QUrl &url, const QByteArray &body, int timeoutMs,
                          std::function<void(bool)> completion)
{
    if (!maySend(url)) {
        if (completion)
            QTimer::singleShot(0, QCoreApplication::instance(), [completion] { completion(false); });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply *reply = network().post(request, body);
    // Judged as the diagnostics upload's redirects are: a 307 or 308 on the service's
    // origin sent the feedback on twice and still reported it failed.
    followRepostRedirectsOnly(reply, url);
    // Only the status is read; an endless answer would otherwise pile up in memory until
    // the service stopped sending.
    capReply(reply, maxPostAnswerBytes);
    // An answer that trickles in a byte at a time kept the feedback window sending, and a
    // ping's connection taken, for as long as it lasted.
    boundAnswerTime(reply, timeoutMs);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool ok = status.isValid() && status.toInt() >= 200 && status.toInt() < 300;
        if (completion)
            completion(ok);
    });
}
