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
    // A redirect to another origin would escape the address check above.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply *reply = network().post(request, body);
    // Only the status is read; an endless answer would otherwise pile up in memory until
    // the service stopped sending.
    capReply(reply, maxPostAnswerBytes);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion = std::move(completion)] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool ok = status.isValid() && status.toInt() >= 200 && status.toInt() < 300;
        if (completion)
            completion(ok);
    });
}
