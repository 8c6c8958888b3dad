#pragma once
// The one address of the product's web service and the one way requests reach it: over
// TLS to the build's host, or, in a test run, to the loopback server the test chose. A
// request to any other address is not sent, so a test can never reach the real service.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace WebService {
// https on the build's web host (or the test origin) with this path.
QUrl url(const QString &path);
// https to any host in a real run; in a test run only a plain-http loopback address.
bool maySend(const QUrl &url);
// Replaces the origin for a test run; only a plain-http loopback origin is taken, and
// only when the process is a test run. An empty URL restores the build's.
bool setOriginForTesting(const QUrl &origin);

// Main thread only; lives to the end of the process.
QNetworkAccessManager &network();

// Ends `reply` once more than `maxBytes` have arrived or are announced: a reply keeps
// what arrives in memory, and a time-out ends only a silent transfer, so a server that
// went on sending would take every byte the machine has. The flag says it was ended so.
std::shared_ptr<const bool> capReply(QNetworkReply *reply, qint64 maxBytes);

// Ends `reply` when its answer has not come whole within `timeoutMs` of the request's
// body going out: a transfer time-out ends only a silent exchange, and an answer that
// sends a byte now and then would last for as long as the server likes. The flag says it
// was ended so. No bound for 0 or less.
std::shared_ptr<const bool> boundAnswerTime(QNetworkReply *reply, int timeoutMs);

// For a request sent with QNetworkRequest::UserVerifiedRedirectPolicy: a redirect is
// followed only on `origin`'s scheme, host and port, and only a 307 or 308, which sends
// the same POST again; any other ends the reply with the redirect's status.
void followRepostRedirectsOnly(QNetworkReply *reply, const QUrl &origin);

// POSTs a JSON body with the given time-out, for a silent exchange and for the whole
// answer. The completion, when given, runs once on the main thread with whether the
// service answered 200-299; a request maySend refuses fails without being sent. Only a
// 307 or 308 within the same origin is followed.
void postJson(const QUrl &url, const QByteArray &body, int timeoutMs,
              std::function<void(bool)> completion);
}
