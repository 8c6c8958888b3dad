/*
 * Follows a session from a stalled login to its revival: a book records who stalled and when,
 * evidence per agent decides who may be revived, and a plan then delivers, holds or drops the
 * message. The texts for the session and for the owner are pinned word for word. The last tests
 * cover the stampers that read the dates of credential files, and these work on real files and on
 * the process environment.
 */
#include "Agent/Watchers/AuthRevival.h"
#include "Agent/Watchers/AuthStallBook.h"
#include "Agent/Watchers/AuthTokenStamper.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_AuthStallBookTest {

namespace {
// The stall time that the tables offset from; being fixed and in UTC, it makes the comparisons
// independent of the clock and the local zone.
const QDateTime T = QDateTime(QDate(2026, 5, 4), QTime(10, 0), Qt::UTC);

// Sets a file's dates through the external `touch` command, whose date string can carry a fraction
// and a zone. A command that cannot be started gives a negative code, so that also returns false.
bool touchAt(const QString &path, const QString &date)
{
    return QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-d"), date, path}) == 0;
}
}

// The book of stalled sessions, the revival rule and texts, and the credential stamps.
class AuthStallBookTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stallAgents()
    {
        // An unknown or empty name yields no agent; there is no default to fall back on.
        QVERIFY(!stallAgentFromRawValue("shell"));
        QVERIFY(!stallAgentFromRawValue(""));
        QCOMPARE(stallAgentFromRawValue("grok"), std::optional<StallAgent>(StallAgent::grok));
    }

    void markStalledAndAlive()
    {
        AuthStallBook book;
        const QUuid a = QUuid::createUuid();
        QVERIFY(book.markStalled(a, StallAgent::claude, T));
        // The result says whether the stall was news. A repeat a minute later is not, and the
        // entry keeps the time of the first one.
        QVERIFY(!book.markStalled(a, StallAgent::claude, T.addSecs(60)));
        QCOMPARE(book.entry(a)->stalledAt, T);
        // Revived at R: a stall at R is old news, a later one is new.
        const QDateTime r = T.addSecs(100);
        book.setRevivedAt(a, r);
        QVERIFY(!book.markStalled(a, StallAgent::claude, r));
        QVERIFY(!book.markStalled(a, StallAgent::claude, r.addSecs(-5)));
        // One millisecond past the revival is enough to make a stall new.
        QVERIFY(book.markStalled(a, StallAgent::claude, r.addMSecs(1)));
        // A new stall clears the revival mark. Otherwise the session would stay excluded from
        // `revivable`, as in the "already revived" row.
        QVERIFY(!book.entry(a)->revivedAt);
        QCOMPARE(book.entry(a)->stalledAt, r.addMSecs(1));
        // A sign of life removes the entry and returns true; the second call finds nothing to
        // remove and returns false.
        QVERIFY(book.markAlive(a));
        QVERIFY(!book.markAlive(a));
        QVERIFY(book.isEmpty());
    }

    void retainKeepsLiveSessions()
    {
        AuthStallBook book;
        const QUuid a = QUuid::createUuid(), b = QUuid::createUuid();
        book.markStalled(a, StallAgent::codex, T);
        book.markStalled(b, StallAgent::codex, T);
        // The list names the sessions to keep, so `a` goes and `b` stays.
        book.retain({b});
        QCOMPARE(book.sessionIDs(), QList<QUuid>{b});
        book.forget(b);
        QVERIFY(book.isEmpty());
    }

    void revivable_data()
    {
        QTest::addColumn<std::optional<QDateTime>>("credentials");
        QTest::addColumn<std::optional<QDateTime>>("liveReply");
        QTest::addColumn<bool>("revived");
        QTest::addColumn<bool>("agentInEvidence");
        QTest::addColumn<bool>("expected");
        using D = std::optional<QDateTime>;
        // Evidence has to be strictly later than the stall; the same instant is not enough.
        QTest::newRow("both equal to the stall") << D(T) << D(T) << false << true << false;
        QTest::newRow("credentials later") << D(T.addMSecs(1)) << D() << false << true << true;
        // Either kind of evidence is enough by itself: the credentials are 9 s older than the
        // stall, but a live reply came 3 s after it.
        QTest::newRow("live reply later") << D(T.addSecs(-9)) << D(T.addSecs(3)) << false << true << true;
        QTest::newRow("no evidence at all") << D() << D() << false << true << false;
        // The credentials at +9 s are newer than both the stall and the revival at +1 s, yet a
        // session is not offered again until it stalls anew.
        QTest::newRow("already revived") << D(T.addSecs(9)) << D() << true << true << false;
        QTest::newRow("agent missing from the evidence") << D(T.addSecs(9)) << D() << false << false << false;
    }
    void revivable()
    {
        QFETCH(std::optional<QDateTime>, credentials);
        QFETCH(std::optional<QDateTime>, liveReply);
        QFETCH(bool, revived);
        QFETCH(bool, agentInEvidence);
        QFETCH(bool, expected);
        AuthStallBook book;
        const QUuid a = QUuid::createUuid();
        book.markStalled(a, StallAgent::claude, T);
        if (revived)
            book.setRevivedAt(a, T.addSecs(1));
        std::map<StallAgent, AuthRecoveryEvidence> evidence;
        // When the agent should be missing, the same evidence is filed under another one. Newer
        // credentials for codex must not revive a claude session.
        evidence[agentInEvidence ? StallAgent::claude : StallAgent::codex] = {credentials, liveReply};
        QCOMPARE(book.revivable(evidence), expected ? QList<QUuid>{a} : QList<QUuid>{});
    }

    void revivableInUuidOrder()
    {
        AuthStallBook book;
        // The names follow the time of the stall, not the sort order: `late` begins with zeros and
        // `early` with ffffffff, so sorting by time would give the opposite list.
        const QUuid late = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-00000000000a"));
        const QUuid early = QUuid::fromString(QStringLiteral("ffffffff-0000-4000-8000-000000000001"));
        book.markStalled(early, StallAgent::grok, T);         // first stalled
        book.markStalled(late, StallAgent::grok, T.addSecs(30)); // stalled later, sorts first
        const QList<QUuid> ids = book.revivable({{StallAgent::grok, {T.addSecs(60), std::nullopt}}});
        QCOMPARE(ids, (QList<QUuid>{late, early}));
    }

    void plan_data()
    {
        QTest::addColumn<std::optional<SessionState>>("state");
        QTest::addColumn<bool>("worker");
        QTest::addColumn<bool>("autoRevive");
        QTest::addColumn<RevivalDelivery>("expected");
        using S = std::optional<SessionState>;
        // This worker would get the message if the setting were on, so the switch is what holds it
        // back.
        QTest::newRow("auto-revive off") << S(SessionState::userInput) << true << false
                                         << RevivalDelivery::hold("auto_revive_disabled");
        // At its prompt a worker would get the message; a tab that is not a worker is held in the
        // same state.
        QTest::newRow("crown or plain tab") << S(SessionState::userInput) << false << true
                                            << RevivalDelivery::hold("owner_operated_tab");
        // Whether the tab is a worker is decided before its state: a worker that is gone is
        // dropped, but this one is held.
        QTest::newRow("gone, not a worker") << S() << false << true << RevivalDelivery::hold("owner_operated_tab");
        QTest::newRow("worker thinking") << S(SessionState::thinking) << true << true << RevivalDelivery::deliver();
        QTest::newRow("worker generating") << S(SessionState::generating) << true << true << RevivalDelivery::deliver();
        QTest::newRow("worker at its prompt") << S(SessionState::userInput) << true << true << RevivalDelivery::deliver();
        // A worker that still exists but cannot take the message now is held, while one that has
        // exited or is gone is dropped.
        QTest::newRow("worker idle") << S(SessionState::idle) << true << true << RevivalDelivery::hold("agent_not_running");
        QTest::newRow("worker asking permission") << S(SessionState::needsAttention) << true << true
                                                  << RevivalDelivery::hold("awaiting_permission");
        QTest::newRow("worker exited") << S(SessionState::exited) << true << true
                                       << RevivalDelivery::drop("session_exited");
        QTest::newRow("worker gone") << S() << true << true << RevivalDelivery::drop("session_gone");
    }
    void plan()
    {
        QFETCH(std::optional<SessionState>, state);
        QFETCH(bool, worker);
        QFETCH(bool, autoRevive);
        QFETCH(RevivalDelivery, expected);
        QCOMPARE(AuthRevivalDelivery::plan(state, worker, autoRevive), expected);
    }

    void revivalTexts()
    {
        // The opening and the ending are shared by the three agents and only the cause between
        // them differs. The comparison is exact, so a change of wording has to be made here as
        // well.
        const QString tail = QStringLiteral(", so nothing you were doing was finished or reported. First commit any "
                                            "uncommitted work in your worktree, so it cannot be lost if this happens "
                                            "again. Then pick up exactly where you stopped and carry on \u2014 no need "
                                            "to start over or to re-plan.");
        const QString head = QStringLiteral("[quorvane] Authentication is working again. Your previous turn ");
        QCOMPARE(AuthRevivalMessage::text(StallAgent::claude),
                 head + "died on an API 401 (the OAuth token was revoked mid-task \u2014 the owner has since "
                        "re-authenticated)" + tail);
        QCOMPARE(AuthRevivalMessage::text(StallAgent::codex),
                 head + "died because Codex could not refresh its access token (the owner has since signed in again)"
                     + tail);
        QCOMPARE(AuthRevivalMessage::text(StallAgent::grok),
                 head + "ended with an authentication failure (Grok reported the turn as `authentication_failed`; "
                        "the owner has since signed in again)" + tail);
    }

    void noticeBody_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("agents");
        QTest::addColumn<QString>("body");
        // The agents travel through the table as plain ints and are cast back to the enum in the
        // test slot.
        const int claude = int(StallAgent::claude), codex = int(StallAgent::codex), grok = int(StallAgent::grok);
        const QString mid = QStringLiteral(" waiting on a revoked token \u2014 ");
        // With no names the general sentence is used, whether or not an agent is given.
        QTest::newRow("no names, grok") << QStringList{} << QList<int>{grok}
                                        << "A sub-agent needs you to run /login in the crown.";
        QTest::newRow("no names, nothing") << QStringList{} << QList<int>{}
                                           << "A sub-agent needs you to run /login in the crown.";
        QTest::newRow("one claude") << QStringList{"Ada"} << QList<int>{claude}
                                    << "Ada is" + mid + "run /login in the crown.";
        QTest::newRow("two, claude and codex") << QStringList{"Ada", "Bo"} << QList<int>{claude, codex}
                                               << "Ada and Bo are" + mid + "sign in to Claude and Codex again.";
        // Two names are spelled out and joined by "and"; three are replaced by their count.
        QTest::newRow("three codex") << QStringList{"a", "b", "c"} << QList<int>{codex}
                                     << "3 sub-agents are" + mid + "run codex login.";
        // With codex and grok together the advice is the one for codex alone. One name with two
        // agents also shows that the two lists need not be equally long.
        QTest::newRow("codex and grok") << QStringList{"a"} << QList<int>{codex, grok} << "a is" + mid + "run codex login.";
    }
    void noticeBody()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, agents);
        QFETCH(QString, body);
        // A set makes the order and any repeats in the row's agent list irrelevant to the text.
        std::set<StallAgent> set;
        for (int a : agents)
            set.insert(StallAgent(a));
        QCOMPARE(StallNotice::body(names, set), body);
    }

    // Dates of the credential file, never its contents; created falls back to modified.
    void fileStamps()
    {
        const QString dir = TestHome::makeDir("auth-stamps");
        AuthFileStamper missing(dir + "/none.json");
        // A file that does not exist gives no stamp, not a stamp with empty dates.
        QVERIFY(!missing.stamp());

        const QString path = dir + "/auth.json";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0); // unreadable content is no matter
        // The odd fraction shows that the modified time is read to the millisecond: 678 must
        // survive.
        QVERIFY(touchAt(path, "2026-01-02 03:04:05.678 UTC"));
        const std::optional<AuthTokenStamp> stamp = AuthFileStamper(path).stamp();
        QVERIFY(stamp);
        QCOMPARE(stamp->modified, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC));
        // The file system here may keep a creation date (now) or not (then the modified one).
        QVERIFY(stamp->created == stamp->modified || stamp->created > stamp->modified);
        // The same path is stamped again with a new date, and the result must follow the file:
        // 5.678 s becomes 6 s.
        QVERIFY(touchAt(path, "2026-01-02 03:04:06 UTC"));
        QCOMPARE(AuthFileStamper(path).stamp()->modified, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 6), Qt::UTC));
    }

    void defaultPaths()
    {
        // A variable that is not set reads as a null array, which differs from an empty one. That
        // is how the end of the test knows whether there is a value to put back.
        const QByteArray old = qgetenv("CODEX_HOME");
        // The blank in the directory name must come through unchanged in the resulting path.
        qputenv("CODEX_HOME", "/opt/codex home");
        QCOMPARE(CodexAuthFileStamper::defaultPath(), QStringLiteral("/opt/codex home/auth.json"));
        qunsetenv("CODEX_HOME");
        // Without the variable the path falls back to a folder under the home directory, which the
        // test expects to be the one from `TestHome`.
        QCOMPARE(CodexAuthFileStamper::defaultPath(), TestHome::path() + "/.codex/auth.json");
        if (!old.isNull())
            qputenv("CODEX_HOME", old);
        QCOMPARE(ClaudeCredentialsFileStamper::defaultPath(), TestHome::path() + "/.claude/.credentials.json");
        QVERIFY(GrokAuthFileStamper::defaultPath().endsWith("/auth.json"));
    }
};

QRVN_TEST(AuthStallBookTest)
} // namespace TestFile_AuthStallBookTest

#include "AuthStallBookTest.moc"
