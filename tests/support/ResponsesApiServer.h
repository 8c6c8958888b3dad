#pragma once
// The scripted model service that Codex talks to through a custom model provider with
// wire_api = "responses": the streamed Responses API (server-sent events), with text
// and function calls.

#include "ScriptedModelServer.h"

class ResponsesApiServer : public ScriptedModelServer
{
public:
    ResponsesApiServer();
    ~ResponsesApiServer() override;

    // The tool names a request offered the model (built-in tools by their type).
    static QStringList toolNames(const RecordedRequest &request);
    // The outputs the agent sent back for function calls, by call id.
    static QHash<QString, QString> functionOutputs(const RecordedRequest &request);
    // The texts of the request's user messages, in order.
    static QStringList userTexts(const RecordedRequest &request);
    // Every request so far, one line each (for a failed wait's message): method, path,
    // whether the script answered it, how many tools it offered, its last user text.
    QString summary() const;

protected:
    bool isModelCall(const RecordedRequest &request) const override;
    Answer respond(const RecordedRequest &request, const ModelReply &reply) override;
    std::optional<Answer> respondOther(const RecordedRequest &request) override;
};
