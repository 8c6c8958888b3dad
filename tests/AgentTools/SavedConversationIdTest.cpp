#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentSessionResume.h"
#include "AgentToolHome.h"
#include "ShellQuote.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_SavedConversationIdTest {
// A saved tab's conversation id is outside input. Restoring a tab whose id is shaped as
// one of the real tools' own options must start the real tool without it: the tool is
// reached through a wrapper that records the words it was given.
class SavedConversationIdTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hostileIdNeverReachesTheTool_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("savedId");
        QTest::newRow("claude") << "claude" << "--dangerously-skip-permissions";
        QTest::newRow("codex") << "codex" << "--dangerously-bypass-approvals-and-sandbox";
    }
    void hostileIdNeverReachesTheTool()
    {
        QFETCH(QString, agent);
        QFETCH(QString, savedId);
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        const QString dir = TestHome::makeDir("saved-id-" + agent);
        const QString argvFile = dir + "/argv";
        const QString wrapper = dir + "/" + agent;
        QFile script(wrapper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote::word(argvFile) + "\nexec "
                      + ShellQuote::word(agent == "claude" ? tools.claude : tools.codex) + " \"$@\"\n")
                         .toUtf8());
        script.close();
        QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The saved transcript exists, so without the check the plan would resume it.
        const QString transcript = dir + "/saved.jsonl";
        QFile log(transcript);
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("{\"type\":\"user\",\"sessionId\":\"x\"}\n");
        log.close();
        const AgentSessionResume resume({{agent, dir}}, [](const AgentProvider &) { return QSet<QString>{}; });
        const AgentSessionResume::LaunchPlan plan =
            resume.launchPlan(*AgentRegistry::provider(agent), savedId, transcript, dir);

        QProcess tool;
        tool.start(wrapper, plan.arguments + QStringList{"--version"});
        QVERIFY(tool.waitForFinished(120000));
        QCOMPARE(tool.exitCode(), 0);
        QFile seen(argvFile);
        QVERIFY(seen.open(QIODevice::ReadOnly));
        const QString words = QString::fromUtf8(seen.readAll());
        QVERIFY2(!words.contains(savedId), qPrintable(words));
        QCOMPARE(words, QString("--version\n"));
    }
};

QRVN_TEST(SavedConversationIdTest)
} // namespace TestFile_SavedConversationIdTest

#include "SavedConversationIdTest.moc"
