#pragma once
// The control socket's line format: one JSON object per line each way. Turns one request
// line into its reply object given the token and the tool handler; knows nothing of
// sockets or threads, so the fuzz target drives it exactly as the server does. QtCore only.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace ControlProtocol {
// A request line longer than this is answered with tooLarge() and the connection ends.
constexpr qsizetype maxRequestLineBytes = qsizetype(1) << 20;

// The tool call of an authorised request: crown session, tool name, arguments; returns
// the {"ok": ...} reply without "id".
using Handler = std::function<QJsonObject(const QString &session, const QString &tool, const QJsonObject &args)>;

struct Reply
{
    QJsonObject object;
    bool authRejected = false; // the caller records it; this unit logs nothing
};

// Compares in time that depends only on the lengths.
bool tokenMatches(const QString &expected, const std::optional<QString> &provided);
Reply response(const QByteArray &line, const QString &token, const Handler &handler);

QJsonObject malformed();
QJsonObject tooLarge();
// Compact JSON plus one line feed.
QByteArray encode(const QJsonObject &reply);
}
