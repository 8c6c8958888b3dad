#include "Agent/Limits/LimitsHttpSession.h"

#include "Platform/SerialQueue.h"
#include "Platform/TestHost.h"
#include "Platform/WebService.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {
// A usage answer is a few hundred bytes; past this the answer is dropped unread.
constexpr qint64 maxAnswerBytes = qint64(1) << 20;
}

std::shared_ptr<LimitsHttpSession> LimitsHttpSession::shared()
{
    // Never released: services living until exit may still complete through it.
    static auto *session = new std::shared_ptr<LimitsHttpSession>(std::make_shared<LimitsHttpSession>());
    return *session;
}

LimitsHttpSession::LimitsHttpSession()
    : m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.quorvane.limits-http")))
{
}

LimitsHttpSession::~LimitsHttpSession()
{
    // The manager and its replies belong to the session's thread.
    m_queue->sync([this] {
        delete m_manager;
        m_manager = nullptr;
    });
}

bool LimitsHttpSession::isAllowedURL(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    return TestHost::isTestLoopbackURL(url);
}

bool LimitsHttpSession::isHeaderValue(const QString &value)
{
    for (const QChar c : value) {
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

void LimitsHttpSession::get(const QNetworkRequest &request, Completion completion)
{
    m_queue->async([this, request, completion = std::move(completion)]() mutable {
        if (!isAllowedURL(request.url())) {
            completion({std::nullopt, std::nullopt,
                        QStringLiteral("refused to send credentials to a non-https address")});
            return;
        }
        if (!m_manager) {
            m_manager = new QNetworkAccessManager;
            m_manager->setCache(nullptr);
        }
        QNetworkRequest sent = request;
        sent.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = m_manager->get(sent);
        const std::shared_ptr<const bool> tooLarge = WebService::capReply(reply, maxAnswerBytes);
        // The transfer time-out ends only a silent transfer: an answer that keeps sending a
        // byte now and then would keep the fetch in flight, and every later one waiting,
        // for as long as it lasts. The same time bounds the whole answer.
        auto tooSlow = std::make_shared<bool>(false);
        const int timeoutMs = sent.transferTimeout();
        if (timeoutMs > 0) {
            QTimer::singleShot(timeoutMs, reply, [reply, tooSlow] {
                if (reply->isFinished())
                    return;
                *tooSlow = true;
                reply->abort();
            });
        }
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, tooSlow, timeoutMs,
                                                                  completion = std::move(completion)] {
            Response response;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (*tooLarge) {
                response.error = QStringLiteral("the answer is larger than %1 bytes").arg(maxAnswerBytes);
            } else if (*tooSlow) {
                response.error = QStringLiteral("no whole answer within %1 ms").arg(timeoutMs);
            } else if (status.isValid()) {
                // Qt flags 4xx and 5xx as errors too; for the services they are answers.
                response.status = status.toInt();
                response.body = reply->readAll();
            } else if (reply->error() != QNetworkReply::NoError) {
                response.error = reply->errorString();
            } else {
                response.body = reply->readAll();
            }
            reply->deleteLater();
            completion(response);
        });
    });
}
