#pragma once
// The six tools that read and steer sessions that exist already: "status", "list",
// "result", "say", "dismiss" and "restore". Main thread; they throw OrchestrationError.

#include "SessionState.h"

#include <QJsonObject>
#include <QString>

#include <optional>

class Session;

namespace ReadSteerTools {
// What "say" does with one text.
struct SayDelivery
{
    enum class Kind { refused, absorbed, delivered };
    Kind kind = Kind::delivered;
    QString reason; // refused only: "no_reply_requires_submit", "session_exited",
                    // "agent_not_running" or "awaiting_permission"
};
// The rule, in order. A permission prompt belongs to the owner: whatever the crown
// types there would answer it, so needsAttention is refused with or without no_reply.
SayDelivery delivery(SessionState state, bool noReply, bool submit);
// The text typed for a say: the crown's text, or the note framing with no_reply.
QString sayText(const QString &text, bool noReply);

QJsonObject status(const QString &orchestrator, const QJsonObject &args);
QJsonObject list(const QString &orchestrator);
QJsonObject result(const QString &orchestrator, const QJsonObject &args);
QJsonObject say(const QString &orchestrator, const QJsonObject &args);
// "dismiss" (hide true) and "restore" (hide false).
QJsonObject setHidden(const QString &orchestrator, const QJsonObject &args, bool hide);

// The session's last answer: from the transcript it adopted when it has one (so that two
// sessions in one folder never answer with each other's words), else from the newest
// transcript of its working folder.
std::optional<QString> lastAnswer(const Session &session, const QString &workingDirectory);
}
