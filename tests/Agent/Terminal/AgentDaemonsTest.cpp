#include "Agent/AgentDaemons.h"

#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AgentDaemonsTest {
// Which detached processes still end with the tab that started them: an agent's own
// helper server does, anything else the owner started in a session of its own does not.
class AgentDaemonsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsWithItsTab_data()
    {
        QTest::addColumn<QByteArray>("commandLine");
        QTest::addColumn<bool>("owned");
        QTest::newRow("codex app server") << QByteArray(
            "/h/.codex/packages/app-server-daemon/releases/0.171.0/bin/codex app-server --listen unix://") << true;
        QTest::newRow("codex daemon loop") << QByteArray("/h/.codex/bin/codex app-server daemon pid-update-loop") << true;
        QTest::newRow("through node") << QByteArray("node /n/@openai/codex/bin/codex.js app-server") << true;
        QTest::newRow("codex itself") << QByteArray("/n/.bin/codex") << false;
        QTest::newRow("tmux server") << QByteArray("tmux new-session -A -s app-server") << false;
        QTest::newRow("other app server") << QByteArray("/usr/bin/myserver app-server") << false;
        QTest::newRow("codex in a folder name") << QByteArray("/opt/codex/tool app-server") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void endsWithItsTab()
    {
        QFETCH(QByteArray, commandLine);
        QFETCH(bool, owned);
        const QList<QByteArray> argv = commandLine.isEmpty() ? QList<QByteArray>{} : commandLine.split(' ');
        QCOMPARE(AgentDaemons::endsWithItsTab(argv), owned);
    }
};

QRVN_TEST(AgentDaemonsTest)
} // namespace TestFile_AgentDaemonsTest

#include "AgentDaemonsTest.moc"
