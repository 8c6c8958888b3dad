#include "../Window/HeadlessTab.h"
#include "SessionCloseGuard.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionCloseGuardTest {
// The close guard over sessions registered with a real manager: which closes need the
// owner's word and how the warning reads.
class SessionCloseGuardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void warnings_data()
    {
        // Tabs as "name role [state] [parent]": role plain/crown/duty, state "exited" or
        // "hidden", parent "^" for a worker of the first crown. The last column names the
        // tab being closed.
        QTest::addColumn<QStringList>("tabs");
        QTest::addColumn<QString>("closing");
        QTest::addColumn<QStringList>("warning"); // title, message, confirm; empty: none

        const QString duty =
            "Any production Monitors this tab was asked to run live only inside it and end when it closes — "
            "restarting the crown will not bring them back. Quorvane can't tell whether any are running right now.";
        const auto crown = [](const QString &message) {
            return QStringList{"Close the Crown?", message, "Close Anyway"};
        };
        QTest::newRow("plain session") << QStringList{"shell plain"} << "shell" << QStringList{};
        QTest::newRow("duty session, idle") << QStringList{"watch duty"} << "watch"
                                            << QStringList{"Close the Duty Session?", duty, "Close Anyway"};
        QTest::newRow("duty session, exited") << QStringList{"watch duty exited"} << "watch"
                                              << QStringList{"Close the Duty Session?", duty, "Close Anyway"};
        QTest::newRow("crown without workers") << QStringList{"lead crown", "other plain"} << "lead" << QStringList{};
        QTest::newRow("crown with one live worker")
            << QStringList{"lead crown", "A plain ^"} << "lead"
            << crown("1 sub-agent still running under it — A — would be left with nobody to report to. Closing does "
                     "not stop them; it only stops anyone from hearing back.");
        QTest::newRow("three workers, one exited: two in tab order")
            << QStringList{"B plain ^", "lead crown", "gone plain exited ^", "A plain ^"} << "lead"
            << crown("2 sub-agents still running under it — B, A — would be left with nobody to report to. Closing "
                     "does not stop them; it only stops anyone from hearing back.");
        QTest::newRow("every worker exited") << QStringList{"lead crown", "A plain exited ^", "B plain exited ^"}
                                             << "lead" << QStringList{};
        QTest::newRow("a hidden worker counts")
            << QStringList{"lead crown", "quiet plain hidden ^"} << "lead"
            << crown("1 sub-agent still running under it — quiet — would be left with nobody to report to. Closing "
                     "does not stop them; it only stops anyone from hearing back.");
        QTest::newRow("a child of any role counts")
            << QStringList{"lead crown", "watch duty ^"} << "lead"
            << crown("1 sub-agent still running under it — watch — would be left with nobody to report to. Closing "
                     "does not stop them; it only stops anyone from hearing back.");
        QTest::newRow("another crown's worker does not")
            << QStringList{"lead crown", "second crown", "A plain ^2"} << "lead" << QStringList{};
        QTest::newRow("closing a worker of a live crown") << QStringList{"lead crown", "A plain ^"} << "A"
                                                          << QStringList{};
    }
    void warnings()
    {
        QFETCH(QStringList, tabs);
        QFETCH(QString, closing);
        QFETCH(QStringList, warning);
        SessionManager manager;
        QList<Session *> crowns;
        QList<std::pair<Session *, QString>> parents;
        Session *target = nullptr;
        for (const QString &tab : tabs) {
            const QStringList words = tab.split(' ');
            const SessionRole role = words.at(1) == "crown" ? SessionRole::orchestrator
                                     : words.at(1) == "duty" ? SessionRole::duty
                                                             : SessionRole::plain;
            Session *session = addHeadlessTab(manager, words.at(0), "claude", role);
            if (words.contains("exited"))
                session->setState(SessionState::exited);
            if (words.contains("hidden"))
                QVERIFY(manager.dismissSession(session->id()));
            if (role == SessionRole::orchestrator)
                crowns << session;
            if (words.last().startsWith('^'))
                parents.append({session, words.last()});
            if (words.at(0) == closing)
                target = session;
        }
        for (const auto &[session, mark] : parents)
            session->setParentOrchestratorId(crowns.at(mark == "^" ? 0 : mark.mid(1).toInt() - 1)->id());
        QVERIFY(target);

        const std::optional<SessionCloseGuard::Warning> answer = SessionCloseGuard::warning(*target, manager.sessions());
        const QStringList texts =
            answer ? QStringList{answer->title, answer->message, answer->confirmTitle} : QStringList();
        QCOMPARE(texts, warning);
        QCOMPARE(SessionCloseGuard::liveWorkers(*target, manager.sessions()).isEmpty(),
                 target->role() != SessionRole::orchestrator || warning.isEmpty());
    }
};

QRVN_TEST(SessionCloseGuardTest)
} // namespace TestFile_SessionCloseGuardTest

#include "SessionCloseGuardTest.moc"
