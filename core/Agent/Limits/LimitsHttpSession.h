#pragma once
// The HTTP client the limits services share: one network manager on a thread of its own,
// no disk cache, redirects never followed (a 3xx is an answer like any other, so a bearer
// token never travels to another origin). Completions run on the session's thread; the
// services carry them to their own queues.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;
class QUrl;
class SerialQueue;

class LimitsHttpSession
{
public:
    struct Response
    {
        std::optional<QByteArray> body;
        std::optional<int> status;   // absent when no HTTP answer came
        std::optional<QString> error; // transport failure only; an HTTP status is no error
    };
    using Completion = std::function<void(const Response &)>;

    // The process's one session, created on first use and never released.
    static std::shared_ptr<LimitsHttpSession> shared();

    LimitsHttpSession();
    ~LimitsHttpSession();
    LimitsHttpSession(const LimitsHttpSession &) = delete;
    LimitsHttpSession &operator=(const LimitsHttpSession &) = delete;

    // Sends the request (GET) and calls completion exactly once, on the session's thread.
    // A URL that is not https fails at once, except plain http to a loopback host in a
    // test run.
    void get(const QNetworkRequest &request, Completion completion);

    static bool isAllowedURL(const QUrl &url);
    // Whether `value` can go out as a header field's value. Qt sends a value as it stands,
    // so a CR or LF in it ends the field and the rest goes out as fields, or a whole
    // request, of its own.
    static bool isHeaderValue(const QString &value);

private:
    std::unique_ptr<SerialQueue> m_queue;
    QNetworkAccessManager *m_manager = nullptr; // lives on m_queue's thread
};
