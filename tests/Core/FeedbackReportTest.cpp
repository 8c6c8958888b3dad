#include "FeedbackReport.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "FakeAgentProvider.h"
#include "LoopbackHttpServer.h"
#include "Platform/OsVersion.h"
#include "Platform/WebService.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/QRVNUpdater.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace TestFile_FeedbackReportTest {
namespace {
std::shared_ptr<FakeAgentProvider> agentNamed(const QString &id)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = id;
    return agent;
}

Session *bare(SessionManager &m, const QString &name, const QString &agent = QStringLiteral("Claude"))
{
    auto *s = new Session(name, std::nullopt, agentNamed(agent));
    s->setManager(&m);
    m.registerSession(s, false, false);
    return s;
}

QString copyFixture(const QString &fixture)
{
    const QString target = TestHome::makeDir(QStringLiteral("screen agent")) + QStringLiteral("/agent");
    QFile::remove(target);
    if (!QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/") + fixture, target))
        return {};
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}

// Sends and waits for the completion; -1 when it never came.
int sendAndWait(const QByteArray &body, int timeoutMs = 20000)
{
    int result = -1;
    FeedbackReport::post(body, [&](bool ok) { result = ok ? 1 : 0; });
    QTest::qWaitFor([&] { return result != -1; }, timeoutMs);
    return result;
}
}

class FeedbackReportTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { WebService::setOriginForTesting(QUrl()); }

    // The "build" key is there only for a base-10 integer below 2^31; everything else in
    // the body goes as given, also an empty context.
    void bodyOnTheWire_data()
    {
        QTest::addColumn<QString>("build");
        QTest::addColumn<QJsonValue>("sent"); // Undefined: no key
        QTest::newRow("integer") << "142" << QJsonValue(142);
        QTest::newRow("dotted version") << "1.4.2" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("empty") << "" << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("largest 32-bit") << "2147483647" << QJsonValue(2147483647LL);
        QTest::newRow("one past 32 bits") << "2147483648" << QJsonValue(QJsonValue::Undefined);
    }
    void bodyOnTheWire()
    {
        QFETCH(QString, build);
        QFETCH(QJsonValue, sent);
        LoopbackHttpServer server;
        server.fallback.status = 204;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QCOMPARE(sendAndWait(FeedbackReport::requestBody(QStringLiteral("it \"broke\"\nline two"), QString(), build)), 1);
        QCOMPARE(server.requests.size(), 1);
        const LoopbackHttpServer::Request &request = server.requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/api/feedback/"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        QCOMPARE(body.value("message").toString(), QStringLiteral("it \"broke\"\nline two"));
        QVERIFY(body.value("context").isString());
        QCOMPARE(body.value("context").toString(), QString());
        QCOMPARE(body.value("app_version").toString(), QRVNUpdater::currentVersion());
        QCOMPARE(body.value("os_version").toString(), OsVersion::description());
        QCOMPARE(body.value("build"), sent);
        QCOMPARE(body.size(), sent.isUndefined() ? 4 : 5);
    }

    void answerDecidesTheResult_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<int>("result");
        QTest::newRow("204 no content") << 204 << false << 1;
        QTest::newRow("200") << 200 << false << 1;
        QTest::newRow("404") << 404 << false << 0;
        QTest::newRow("500") << 500 << false << 0;
        QTest::newRow("redirect elsewhere") << 302 << false << 0;
        QTest::newRow("connection dropped") << 200 << true << 0;
    }
    void answerDecidesTheResult()
    {
        QFETCH(int, status);
        QFETCH(bool, drop);
        QFETCH(int, result);
        LoopbackHttpServer server;
        server.fallback.status = status;
        server.fallback.drop = drop;
        if (status == 302)
            server.fallback.location = "https://example.com/elsewhere";
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QCOMPARE(sendAndWait(FeedbackReport::requestBody(QStringLiteral("m"), QStringLiteral("c"), QString())), result);
    }

    // A service that takes the request and never answers is given up after 10 s.
    void stalledAnswerFailsAfterTenSeconds()
    {
        LoopbackHttpServer server;
        server.fallback.stall = true;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(sendAndWait(FeedbackReport::requestBody(QStringLiteral("m"), QString(), QString()), 30000), 0);
        QVERIFY2(clock.elapsed() >= 9500, qPrintable(QString::number(clock.elapsed())));
    }

    // Without a test origin the request would go to the real service: it is not sent.
    void realServiceIsNeverReachedFromATest()
    {
        QCOMPARE(FeedbackReport::endpoint().scheme(), QStringLiteral("https"));
        QCOMPARE(sendAndWait(FeedbackReport::requestBody(QStringLiteral("m"), QString(), QString())), 0);
    }

    void tail_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<QString>("tail");
        QStringList forty;
        for (int i = 1; i <= 40; ++i)
            forty << QStringLiteral("l%1").arg(i) << QStringLiteral("   ");
        QStringList last25;
        for (int i = 16; i <= 40; ++i)
            last25 << QStringLiteral("l%1").arg(i);
        QTest::newRow("40 lines keep the last 25, blanks not counted") << forty.join('\n') << 25 << last25.join('\n');
        QTest::newRow("tabs and escapes removed, inner spaces kept")
            << QStringLiteral("  a\tb \x1b[1mbold\x1b[0m  c  ") << 25 << QStringLiteral("ab [1mbold[0m  c");
        QTest::newRow("zero-width format characters removed") << QStringLiteral("x\u200By\uFEFF") << 25 << QStringLiteral("xy");
        QTest::newRow("no-break spaces trimmed") << QStringLiteral("\u00A0 z\u3000") << 25 << QStringLiteral("z");
        QTest::newRow("blank screen") << QStringLiteral("\n   \n\t\n") << 25 << QString();
        QTest::newRow("carriage returns") << QStringLiteral("one\r\ntwo\r") << 25 << QStringLiteral("one\ntwo");
    }
    void tail()
    {
        QFETCH(QString, text);
        QFETCH(int, maxLines);
        QFETCH(QString, tail);
        QCOMPARE(FeedbackReport::tail(text, maxLines), tail);
    }

    // A window without sessions: the version line and the project, nothing more.
    void emptyWindowGivesTwoBlocks()
    {
        SessionManager manager;
        const QString project = TestHome::makeDir(QStringLiteral("shop"));
        manager.setProjectDir(project);
        const QStringList blocks = FeedbackReport::collectSnapshot(&manager).split(QStringLiteral("\n\n"));
        QCOMPARE(blocks.size(), 2);
        QVERIFY(blocks[0].startsWith(QStringLiteral("Quorvane ") + QRVNUpdater::currentVersion() + QStringLiteral(" (build ")));
        QVERIFY(blocks[0].endsWith(QStringLiteral(") · ") + OsVersion::description()));
        QCOMPARE(blocks[1], QStringLiteral("Project: ") + QFileInfo(project).fileName());

        SessionManager noFolder;
        QCOMPARE(FeedbackReport::collectSnapshot(&noFolder).split(QStringLiteral("\n\n")).value(1),
                 QStringLiteral("Project: —"));
    }

    // Session lines: the active marker, "—" for no model, the branch or else the
    // worktree folder's name; values that look like secrets are masked.
    void sessionLines()
    {
        SessionManager manager;
        Session *first = bare(manager, QStringLiteral("Yaga"));
        first->setModel(QStringLiteral("opus"));
        first->setBranch(QStringLiteral("fix-login"));
        first->setState(SessionState::needsAttention);
        Session *second = bare(manager, QStringLiteral("Tom"), QStringLiteral("Codex"));
        second->setWorktreePath(QStringLiteral("/work/repo/.quorvane/worktrees/feature-x"));
        Session *third = bare(manager, QStringLiteral("token=abcdefghijkl"));
        third->setState(SessionState::generating);
        manager.switchTo(1);
        const QString snapshot = FeedbackReport::collectSnapshot(&manager);
        const QString expected = QStringLiteral("Sessions:\n"
                                                "  Yaga · Claude · opus · needsAttention [fix-login]\n"
                                                "→ Tom · Codex · — · idle [feature-x]\n"
                                                "  token=<redacted> · Claude · — · generating");
        QVERIFY2(snapshot.endsWith(expected), qPrintable(snapshot));
    }

    // A real agent in a real pty fills a 50-row screen (its tabs and colours already drawn
    // by the terminal): the context carries its last 25 non-blank lines, trimmed, with the
    // token masked.
    void activeTerminalTail()
    {
        const QString agentPath = copyFixture(QStringLiteral("fake-agent-screen.py"));
        QVERIFY(!agentPath.isEmpty());
        auto agent = agentNamed(QStringLiteral("Claude"));
        agent->launchCommand = agentPath;
        SessionManager manager;
        manager.setProjectDir(TestHome::makeDir(QStringLiteral("screen project")));
        Session *session = manager.createSession(agent, {});
        QVERIFY(session && session->terminalView());
        session->terminalView()->resizeHeadless(100, 50);
        QTRY_VERIFY_WITH_TIMEOUT(session->terminalView()->currentScreenText().contains(QStringLiteral("line  40")), 30000);
        const QString snapshot = FeedbackReport::collectSnapshot(&manager);
        const QString marker = QStringLiteral("Active terminal (last 25 lines):\n");
        QVERIFY2(snapshot.contains(marker), qPrintable(snapshot));
        const QStringList lines = snapshot.mid(snapshot.indexOf(marker) + marker.size()).split('\n');
        QCOMPARE(lines.size(), 25);
        QCOMPARE(lines.first(), QStringLiteral("line  16 red  inner  spaces"));
        QCOMPARE(lines.at(23), QStringLiteral("line  39 red  inner  spaces key <redacted>"));
        QCOMPARE(lines.last(), QStringLiteral("line  40 red  inner  spaces"));
        QVERIFY(!snapshot.contains(QStringLiteral("sk-ant-")));
        manager.closeSession(0);
    }
};

QRVN_TEST(FeedbackReportTest)
} // namespace TestFile_FeedbackReportTest

#include "FeedbackReportTest.moc"
