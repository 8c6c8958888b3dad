/*
 * Checks when CrownColdRestore::plan picks an exited crown to bring back from a list of saved
 * sessions, and the exact text CrownColdRestore::prompt builds for it. The helpers crown() and
 * worker() make records that qualify by default, and a row usually alters one field to show its
 * effect on the choice. Planning runs mostly against an in-memory list of existing paths, with one
 * test on real files. Prompt texts are compared with golden fragments loaded by piece(), whose
 * byte sizes are checked separately.
 */
#include "CrownColdRestore.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_CrownColdRestoreTest {
using Saved = SessionPersistence::SavedSession;

namespace {
const QString crownTab = QStringLiteral("C0000000-0000-4000-8000-000000000001");
const QString otherCrownTab = QStringLiteral("C0000000-0000-4000-8000-000000000002");

// Defaults describe a crown that can be restored: exited, with a tab ID, agent and transcript
// path. Changing them shifts the starting point of nearly every planning row.
Saved crown(const QString &tab = crownTab, const QString &transcript = QStringLiteral("/t/crown.jsonl"))
{
    Saved s;
    s.name = QStringLiteral("crown");
    s.role = QStringLiteral("orchestrator");
    s.exited = true;
    s.tabID = tab;
    s.agentType = QStringLiteral("claude");
    s.transcriptPath = transcript;
    return s;
}

// The parent ID ties a worker to its crown. Passing std::nullopt for exited gives a record where
// the state is absent, which differs from false.
Saved worker(const QString &parent, std::optional<bool> exited = false)
{
    Saved s;
    s.name = QStringLiteral("worker");
    s.role = QStringLiteral("plain");
    s.exited = exited;
    // A fresh ID per call keeps workers in one list distinct; upper case without braces matches
    // the form of the crown constants.
    s.tabID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    s.parentOrchestratorID = parent;
    return s;
}

// An unreadable fixture yields an empty string instead of a failure here, so a missing file
// surfaces as size 0 in goldenPiecesHaveTheirSizes().
QString piece(const char *name)
{
    QFile file(QStringLiteral(QRVN_TEST_FIXTURES "/crown-cold-restore/") + QLatin1String(name)
               + QStringLiteral(".txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}

class CrownColdRestoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void planCases_data()
    {
        QTest::addColumn<QList<Saved>>("records");
        QTest::addColumn<QStringList>("existing");
        // The index is the crown's position in the whole list, workers included.
        QTest::addColumn<int>("index"); // -1: no plan

        // Both transcripts count as existing, so rows using this list with -1 must be rejected for
        // some other reason.
        const QStringList all{QStringLiteral("/t/crown.jsonl"), QStringLiteral("/t/second.jsonl")};
        QTest::newRow("empty list") << QList<Saved>{} << all << -1;
        Saved alive = crown();
        alive.exited = false;
        QTest::newRow("crown still running") << QList<Saved>{alive, worker(crownTab)} << all << -1;
        Saved absent = crown();
        // For a crown, an absent exited state is not enough: only a recorded true makes it a
        // candidate.
        absent.exited.reset();
        QTest::newRow("crown exited absent") << QList<Saved>{absent, worker(crownTab)} << all << -1;
        QTest::newRow("every worker exited") << QList<Saved>{crown(), worker(crownTab, true)} << all << -1;
        QTest::newRow("worker of another crown") << QList<Saved>{crown(), worker(otherCrownTab)} << all << -1;
        // For a worker the absent state counts as not exited, the opposite of a crown's handling.
        // The worker sits at 0, so the crown is expected at 1.
        QTest::newRow("one worker with exited absent")
            << QList<Saved>{worker(crownTab, std::nullopt), crown()} << all << 1;
        Saved legacy = crown();
        legacy.role.reset();
        legacy.isOrchestrator = true;
        QTest::newRow("old flag without role") << QList<Saved>{legacy, worker(crownTab)} << all << 0;
        Saved unknownRole = legacy;
        // An unrecognised role falls back to the old flag, as if no role were stored.
        unknownRole.role = QStringLiteral("emperor");
        QTest::newRow("unknown role, old flag") << QList<Saved>{unknownRole, worker(crownTab)} << all << 0;
        Saved duty = legacy;
        // A recognised role wins over the old flag, so this record is not a crown despite
        // isOrchestrator being true.
        duty.role = QStringLiteral("duty");
        QTest::newRow("duty with old flag") << QList<Saved>{duty, worker(crownTab)} << all << -1;
        Saved noAgent = crown();
        noAgent.agentType.reset();
        QTest::newRow("agent absent is judged as claude") << QList<Saved>{noAgent, worker(crownTab)} << all << 0;
        Saved codex = crown();
        codex.agentType = QStringLiteral("codex");
        QTest::newRow("codex cannot build a recap") << QList<Saved>{codex, worker(crownTab)} << all << -1;
        Saved noTab = crown();
        noTab.tabID.reset();
        QTest::newRow("no tab id") << QList<Saved>{noTab, worker(crownTab)} << all << -1;
        const Saved second = crown(otherCrownTab, QStringLiteral("/t/second.jsonl"));
        Saved emptyPath = crown();
        // The path is present but empty. Record 0 is skipped without ending the search, and the
        // second crown at index 2 is chosen.
        emptyPath.transcriptPath = QString();
        QTest::newRow("empty transcript path passes to the next crown")
            << QList<Saved>{emptyPath, worker(crownTab), second, worker(otherCrownTab)} << all << 2;
        QTest::newRow("transcript gone passes to the next crown")
            << QList<Saved>{crown(), worker(crownTab), second, worker(otherCrownTab)}
            << QStringList{QStringLiteral("/t/second.jsonl")} << 2;
        // Both crowns qualify, at 1 and 2; list order decides, so the result is 1.
        QTest::newRow("of two the earlier one")
            << QList<Saved>{worker(otherCrownTab), second, crown(), worker(crownTab)} << all << 1;
    }
    void planCases()
    {
        QFETCH(QList<Saved>, records);
        QFETCH(QStringList, existing);
        QFETCH(int, index);
        const auto plan = CrownColdRestore::plan(records, [&](const QString &p) { return existing.contains(p); });
        // Returning here also keeps -1 from reaching records.at(), which requires a valid index.
        if (index < 0) {
            QVERIFY(!plan);
            return;
        }
        QVERIFY(plan);
        QCOMPARE(plan->index, index);
        QCOMPARE(plan->tabID, records.at(index).tabID);
        QCOMPARE(plan->transcriptPath, *records.at(index).transcriptPath);
    }

    void planOverRealFiles()
    {
        QTemporaryDir dir;
        const QString transcript = dir.filePath(QStringLiteral("crown.jsonl"));
        QFile file(transcript);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}\n");
        file.close();
        const QList<Saved> records{crown(crownTab, transcript), worker(crownTab)};
        // Without a predicate, plan() consults the real file system: the same records give a plan
        // while the transcript exists and none once it is removed.
        QVERIFY(CrownColdRestore::plan(records));
        QVERIFY(QFile::remove(transcript));
        QVERIFY(!CrownColdRestore::plan(records));
    }

    void promptPieces_data()
    {
        QTest::addColumn<std::optional<QString>>("recap");
        QTest::addColumn<QList<RestartCrown::InheritedWorker>>("workers");
        QTest::addColumn<bool>("duty");
        QTest::addColumn<QString>("expected");
        const QList<RestartCrown::InheritedWorker> none;
        const QList<RestartCrown::InheritedWorker> two{{"a", "1"}, {"b", "2"}};
        // Worker lines are joined by a single newline, and the results fragment follows the last
        // one directly, so any break there has to come from the fixture itself.
        const QString workersPiece = piece("header") + QStringLiteral("- a (session_id: 1)\n- b (session_id: 2)")
                                     + piece("results");
        const QString sep = QStringLiteral("\n\n");
        QTest::newRow("nothing") << std::optional<QString>() << none << false
                                 << piece("plain") + sep + piece("closing");
        QTest::newRow("empty recap") << std::optional<QString>(QString()) << none << false
                                     << piece("plain") + sep + piece("closing");
        // A recap of only whitespace is treated like a missing one and selects the plain opening.
        QTest::newRow("blank recap") << std::optional<QString>(QStringLiteral(" \n \n")) << none << false
                                     << piece("plain") + sep + piece("closing");
        // Surrounding newlines survive: the recap's two trailing ones plus the separator put four
        // in a row before the closing.
        QTest::newRow("recap kept untrimmed")
            << std::optional<QString>(QStringLiteral("\n## Выжимка сессии\n\n")) << none << false
            << piece("recap") + QStringLiteral("\n## Выжимка сессии\n\n") + sep + piece("closing");
        // Fixes the full order: recap, workers, duty, closing, with a blank line between sections.
        QTest::newRow("two workers and duty")
            << std::optional<QString>(QStringLiteral("R")) << two << true
            << piece("recap") + QStringLiteral("R") + sep + workersPiece + sep + piece("duty") + sep
                   + piece("closing");
    }
    void promptPieces()
    {
        QFETCH(std::optional<QString>, recap);
        QFETCH(QList<RestartCrown::InheritedWorker>, workers);
        QFETCH(bool, duty);
        QFETCH(QString, expected);
        QCOMPARE(CrownColdRestore::prompt(recap, workers, duty), expected);
    }

    void goldenPiecesHaveTheirSizes()
    {
        // The byte sizes the texts are known by; a stray edit of a golden file shows here.
        const QList<QPair<const char *, int>> sizes{{"recap", 702}, {"plain", 520}, {"header", 236},
                                                    {"results", 335}, {"duty", 210}, {"closing", 261}};
        // Sizes are UTF-8 bytes, not characters, so a non-ASCII letter counts more than once and a
        // trailing newline counts too.
        for (const auto &[name, size] : sizes)
            QCOMPARE(piece(name).toUtf8().size(), size);
        QVERIFY(CrownColdRestore::prompt(std::nullopt, {}, false).startsWith(QStringLiteral("[quorvane]")));
    }
};

QRVN_TEST(CrownColdRestoreTest)
} // namespace TestFile_CrownColdRestoreTest

#include "CrownColdRestoreTest.moc"
