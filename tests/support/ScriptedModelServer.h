#pragma once
// A loopback HTTP/1.1 server that stands in for a model service while a test runs a real
// agent tool: it serves the replies a test scripted, in order, and records every request
// so the test can check what the agent sent. Runs on its own thread, so a test may block
// (waitForFinished, a synchronous tmux call) without stalling the agent's stream.
// The wire format of one API lives in a subclass (MessagesApiServer, ResponsesApiServer).

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// One request as the agent sent it.
struct RecordedRequest
{
    QByteArray method;
    QString path;  // without the query
    QString query; // after '?', empty when none
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QJsonObject json; // the body when it is a JSON object, else empty
    bool scripted = false; // answered from the script (not a side request or a fallback)

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    // True when any string anywhere in the JSON body contains text (escapes undone).
    bool mentions(const QString &text) const;
};

// A tool call the scripted model makes.
struct ModelToolCall
{
    QString name;
    QJsonObject arguments;
    QString id; // left empty, the server makes one up
};

// One scripted turn of the model: text, tool calls, or an error status.
struct ModelReply
{
    QString text;
    QList<ModelToolCall> toolCalls;
    int errorStatus = 0; // non-zero: answer with this HTTP status and an error body
    QString errorMessage;
    // Streamed replies pause this long after their first event (the agent sees a model
    // that started and is slow); other replies wait this long before answering.
    int delayMs = 0;

    static ModelReply say(const QString &text);
    static ModelReply callTool(const QString &name, const QJsonObject &arguments,
                               const QString &textBefore = {});
    static ModelReply fail(int status, const QString &message);
    ModelReply delayed(int milliseconds) const;
};

class ScriptedModelServer
{
public:
    virtual ~ScriptedModelServer();
    ScriptedModelServer(const ScriptedModelServer &) = delete;
    ScriptedModelServer &operator=(const ScriptedModelServer &) = delete;

    // The usage every model reply reports, so a test can check the agent's token counts.
    static constexpr int inputTokensPerReply = 120;
    static constexpr int outputTokensPerReply = 8;

    // Listens on 127.0.0.1 on a free port. False when no port could be had.
    bool start();
    quint16 port() const;
    // "http://127.0.0.1:<port>", without a trailing slash or path.
    QString baseUrl() const;

    void addReply(const ModelReply &reply);
    int pendingReplies() const;

    // Which model calls take their answer from the script; the others (an agent's side
    // requests such as session titles) get the fallback answer. Each API sets a default.
    void setScriptFilter(std::function<bool(const RecordedRequest &)> filter);

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> scriptedRequests() const;
    // Paths that are not part of the API, as "METHOD /path"; answered with 404.
    QStringList unknownPaths() const;

    // An HTTP answer, as the subclass builds it; streamed answers go out as chunked SSE.
    struct Answer
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QList<QByteArray> parts; // one part per SSE event when streamed; else one body
        bool streamed = false;
        int delayMs = 0;
    };

protected:
    ScriptedModelServer();
    // Closes the port and every connection. A subclass destructor calls it first, since
    // the server's thread calls the virtual functions below.
    void stop();

    // Both run on the server's thread. isModelCall says whether a request is one of the
    // API's model calls (script or fallback); respond builds the answer to a model call.
    virtual bool isModelCall(const RecordedRequest &request) const = 0;
    virtual Answer respond(const RecordedRequest &request, const ModelReply &reply) = 0;
    // Answers to requests that are not model calls; nullopt means unknown (404), except
    // for a reachability check of "/".
    virtual std::optional<Answer> respondOther(const RecordedRequest &request) = 0;
    // What a side request or a request past the end of the script gets.
    virtual ModelReply fallbackReply(const RecordedRequest &request) const;

    // Makes up a unique id with the given prefix, e.g. "toolu_qrvn_3".
    QString nextId(const QString &prefix);

    static Answer jsonAnswer(int status, const QJsonObject &body);
    // text in two pieces, so the agent has to join deltas as it does with a real stream.
    static QStringList halves(const QString &text);
    static QByteArray sseEvent(const QByteArray &name, const QJsonObject &data);

private:
    struct Private;
    friend struct Private;
    std::unique_ptr<Private> d;
};
