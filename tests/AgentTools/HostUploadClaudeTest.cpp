/*
 * The test uploads a small file through HostRuntime and then lets real Claude Code read it in the
 * same project folder. The upload answers with a relative path, which goes into both the prompt
 * and the scripted Read call. The upload must therefore finish before the model's replies are
 * queued. The second model request, which carries the result of Read, shows whether the bytes
 * arrived.
 */
#include "AgentToolHome.h"
#include "ManagedClaude.h"
#include "MessagesApiServer.h"
#include "TestRegistry.h"

#include "Host/HostBase64.h"
#include "Host/HostPeer.h"
#include "Host/HostRuntime.h"

#include <QtTest>

#include <future>

namespace TestFile_HostUploadClaudeTest {
namespace {
// Discards whatever the runtime sends to it. The test needs a peer to pass to handle() and reads
// only the answer.
class SilentPeer : public HostPeer
{
public:
    void send(const QJsonObject &) override {}
};
} // namespace

// A file a remote composer uploads lands where the real Claude Code, run in the host
// project, reads it by the relative path the host answered: the model sees its bytes.
class HostUploadClaudeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void agentReadsUpload()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer model;
        QVERIFY(model.start());
        ManagedClaude managed;
        QVERIFY(managed.prepare(QStringLiteral("host-upload-claude"), model.baseUrl(), tools.claude));
        const QString project = managed.launch.projectDir;

        HostRuntime runtime(TestHome::makeDir(QStringLiteral("host-upload-claude-config")));
        QVERIFY(std::holds_alternative<HostProject *>(runtime.openProject(project, false)));
        const QByteArray content = "the uploaded words: quince-51d7\n";
        const auto peer = std::make_shared<SilentPeer>();
        // The whole file goes in one request, marked done. The size counts the 32 raw bytes and
        // not the longer base64 text.
        HostAnswer answer = runtime.handle(QStringLiteral("fs.upload"),
                                           {{"project", project},
                                            {"name", "notes.txt"},
                                            {"size", content.size()},
                                            {"data", HostBase64::encode(content)},
                                            {"done", true}},
                                           peer);
        // get_if gives null when the answer is of another kind, so an immediate answer fails the
        // next check.
        auto *deferred = std::get_if<DeferredResponse>(&answer);
        QVERIFY(deferred);
        // A promise cannot be copied. Holding it by shared_ptr keeps the callback copyable and the
        // promise alive as long as the callback is.
        auto outcome = std::make_shared<std::promise<DeferredResponse::Outcome>>();
        deferred->work([outcome](const DeferredResponse::Outcome &result) { outcome->set_value(result); });
        // get() blocks until the callback has delivered, on whichever thread it runs.
        const DeferredResponse::Outcome result = outcome->get_future().get();
        QVERIFY(std::holds_alternative<QJsonObject>(result));
        // A missing "rel" becomes an empty string, which the prefix check rejects.
        const QString rel = std::get<QJsonObject>(result).value("rel").toString();
        QVERIFY2(rel.startsWith(".quorvane/uploads/"), qPrintable(rel));

        model.addReply(
            ModelReply::callTool(QStringLiteral("Read"), QJsonObject{{"file_path", QString(project + "/" + rel)}}));
        model.addReply(ModelReply::say(QStringLiteral("Read it.")));
        QVERIFY(!managed.converse(tools.claude, QStringLiteral("Summarise ") + rel).isEmpty());
        const QList<RecordedRequest> requests = model.scriptedRequests();
        // One request for the prompt and one with the result of Read.
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests.first().mentions(rel));
        // The word stands in neither the prompt text nor the scripted replies, only in the
        // uploaded content.
        QVERIFY(requests.last().mentions(QStringLiteral("quince-51d7")));
    }
};

QRVN_TEST(HostUploadClaudeTest)
} // namespace TestFile_HostUploadClaudeTest

#include "HostUploadClaudeTest.moc"
