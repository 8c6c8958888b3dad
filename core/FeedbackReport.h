#pragma once
// The owner's feedback, with an optional plain-text account of one project window, posted
// to the product's web service. One call is one request: nothing is stored or retried.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

class SessionManager;

namespace FeedbackReport {
QUrl endpoint();

// The JSON body; "build" only when buildText is a usable build number.
QByteArray requestBody(const QString &message, const QString &context, const QString &buildText);
// Starts the request and returns; the completion runs once, on the main thread, with
// whether the service answered 200-299.
void send(const QString &message, const QString &context, std::function<void(bool)> completion);
// Posts a body made by requestBody; send uses this build's number.
void post(const QByteArray &body, std::function<void(bool)> completion);

// The context text of one project window; session lines and the terminal tail come out
// cleaned of secret-looking values and home paths. Main thread.
QString collectSnapshot(SessionManager *manager);
// The last maxLines non-blank lines of text, without control or format characters and
// trimmed of spaces, joined by "\n".
QString tail(const QString &text, int maxLines);
}
