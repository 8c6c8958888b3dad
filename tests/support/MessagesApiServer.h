#pragma once
// The scripted model service that Claude Code talks to (ANTHROPIC_BASE_URL): the
// Messages API, streamed (server-sent events) or not, plus the harmless answers to
// what else the tool asks for at start-up.

#include "ScriptedModelServer.h"

class MessagesApiServer : public ScriptedModelServer
{
public:
    // Only requests that offer tools take scripted replies: the agent's own turns do,
    // its side requests (the session title, with no tools) get the fallback.
    MessagesApiServer();
    ~MessagesApiServer() override;

    // The tool names a request offered the model.
    static QStringList toolNames(const RecordedRequest &request);
    // The results the agent sent back, by tool_use id, their text parts joined.
    static QHash<QString, QString> toolResults(const RecordedRequest &request);
    // The ids of the tool calls a request's assistant turns hold, in order.
    static QStringList toolUseIds(const RecordedRequest &request);
    // The text of a request's last user turn, its text parts joined by line feeds.
    static QString lastUserText(const RecordedRequest &request);

protected:
    bool isModelCall(const RecordedRequest &request) const override;
    Answer respond(const RecordedRequest &request, const ModelReply &reply) override;
    std::optional<Answer> respondOther(const RecordedRequest &request) override;
    ModelReply fallbackReply(const RecordedRequest &request) const override;
};
