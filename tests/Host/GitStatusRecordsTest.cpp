/*
 * Checks the git status record and the worktree record against real repositories, porcelain text
 * and JSON. For status, a row names a scenario, makeState builds it on disk, and both the direct
 * read and a parse of git's own output must give the expected record. For worktrees, one long test
 * scans a project, attaches sessions to the scan and decodes the resulting payload again. Most
 * comparisons use the wire form, so keys and defaults are checked along with values.
 */
#include "GitRepoFixture.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/GitStatusSummary.h"
#include "Host/HostWorkspace.h"
#include "WorktreeManager.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_GitStatusRecordsTest {
using GitRepoFixture::commitAll;
using GitRepoFixture::git;
using GitRepoFixture::gitOut;
using GitRepoFixture::writeFile;

namespace {
// Builds the named state in a fresh folder and returns the folder to read.
QString makeState(const QString &scenario)
{
    // The scenario text is the key shared with the rows of readAndParse_data. A name that no
    // branch below handles ends up as a clean repository with one commit on main.
    const QString dir = TestHome::makeDir(QStringLiteral("status-") + scenario);
    if (scenario == QLatin1String("not a repository"))
        return dir;
    // No branch is named, so the environment git runs in has to make the first one main, as the
    // rows expect.
    git(dir, {"init", "-q"});
    // Returns before the first commit, so the branch has a name but HEAD resolves to nothing.
    if (scenario == QLatin1String("fresh init")) {
        writeFile(dir + "/new.txt", "x\n");
        return dir;
    }
    writeFile(dir + "/README.md", "one\ntwo\n");
    writeFile(dir + "/b.txt", "b\n");
    commitAll(dir, "init");
    if (scenario == QLatin1String("detached")) {
        git(dir, {"checkout", "-q", "--detach"});
    } else if (scenario == QLatin1String("upstream ahead and behind")) {
        // The bare clone plays the remote. It lies beside dir, not inside it, so it does not
        // appear there as an untracked folder.
        const QString bare = dir + "-origin.git";
        git(dir, {"clone", "-q", "--bare", dir, bare});
        const QString clone = dir + "-clone";
        const QString other = dir + "-other";
        // Both clones are taken before anything is pushed, so they diverge from the same commit:
        // one commit pushed from other, two made locally in clone.
        git(dir, {"clone", "-q", bare, clone});
        git(dir, {"clone", "-q", bare, other});
        writeFile(other + "/theirs.txt", "t\n");
        commitAll(other, "theirs");
        git(other, {"push", "-q", "origin", "main"});
        for (const char *name : {"mine1.txt", "mine2.txt"}) {
            writeFile(clone + "/" + name, "m\n");
            commitAll(clone, name);
        }
        // Moves origin/main in the clone without merging. Without the fetch, git would still
        // report 0 behind.
        git(clone, {"fetch", "-q"});
        // The clone is the repository with an upstream, so it is returned instead of dir.
        return clone;
    } else if (scenario == QLatin1String("staged and modified")) {
        // README.md is staged and then changed again, so it counts as both staged and modified.
        // With c.txt added, b.txt changed and d.txt untracked, the totals are 2 staged, 2 modified
        // and 1 untracked.
        writeFile(dir + "/README.md", "one\ntwo\nthree\n");
        git(dir, {"add", "README.md"});
        writeFile(dir + "/README.md", "changed again\n"); // MM
        writeFile(dir + "/b.txt", "b2\n");                // .M
        writeFile(dir + "/c.txt", "c\n");
        git(dir, {"add", "c.txt"}); // A.
        writeFile(dir + "/d.txt", "d\n");
    } else if (scenario == QLatin1String("rename")) {
        // git mv updates the index too, so the rename is one staged entry, not a deletion plus an
        // addition.
        git(dir, {"mv", "README.md", "RENAMED.md"});
    } else if (scenario == QLatin1String("merge conflict")) {
        // Both branches change the same line of b.txt, so the merge stops with that file unmerged.
        // The file must count as conflicted and add nothing to staged or modified.
        git(dir, {"checkout", "-q", "-b", "other"});
        writeFile(dir + "/b.txt", "theirs\n");
        commitAll(dir, "other");
        git(dir, {"checkout", "-q", "main"});
        writeFile(dir + "/b.txt", "ours\n");
        commitAll(dir, "ours");
        // Expected to exit with an error because of the conflict, so the result is not checked.
        git(dir, {"merge", "-q", "other"});
    }
    return dir;
}

// Takes a copy, so the caller's record keeps its head for the separate check.
QJsonObject withoutHead(QJsonObject wire)
{
    wire.remove(QStringLiteral("head"));
    return wire;
}

// Builds the expected object through the record's own wire(), so fields left at their defaults are
// encoded just as in a real record. A missing branch stands for a detached HEAD. Keys such as
// ahead or upstream are inserted by the caller.
QJsonObject status(bool repo, const std::optional<QString> &branch, int staged = 0, int modified = 0,
                   int untracked = 0, int conflicted = 0)
{
    GitStatusSummary summary;
    summary.isRepo = repo;
    summary.branch = branch;
    summary.staged = staged;
    summary.modified = modified;
    summary.untracked = untracked;
    summary.conflicted = conflicted;
    return summary.wire();
}

// Pads the number to 12 decimal digits, so id(7) ends in 000000000007. Equal numbers give equal
// ids, which lets expected texts be written out by hand.
QUuid id(int n)
{
    return QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}
} // namespace

class GitStatusRecordsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Real repositories read by the host, and git's own porcelain text parsed: both agree
    // with the expected record (the head is compared by presence, it varies).
    void readAndParse_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QJsonObject>("expected");
        QTest::addColumn<bool>("hasHead");

        QTest::newRow("fresh init") << "fresh init" << status(true, QStringLiteral("main"), 0, 0, 1) << false;
        QTest::newRow("detached") << "detached" << status(true, std::nullopt) << true;
        // Matches the clone from makeState: mine1 and mine2 make it 2 ahead, theirs makes it 1
        // behind.
        QJsonObject tracking = status(true, QStringLiteral("main"));
        tracking.insert("upstream", "origin/main");
        tracking.insert("ahead", 2);
        tracking.insert("behind", 1);
        QTest::newRow("upstream ahead and behind") << "upstream ahead and behind" << tracking << true;
        QTest::newRow("staged and modified") << "staged and modified" << status(true, QStringLiteral("main"), 2, 2, 1)
                                             << true;
        QTest::newRow("rename") << "rename" << status(true, QStringLiteral("main"), 1) << true;
        QTest::newRow("merge conflict") << "merge conflict" << status(true, QStringLiteral("main"), 0, 0, 0, 1)
                                        << true;
        QTest::newRow("not a repository") << "not a repository" << GitStatusSummary::notARepo().wire() << false;
    }
    void readAndParse()
    {
        QFETCH(QString, scenario);
        QFETCH(QJsonObject, expected);
        QFETCH(bool, hasHead);
        const QString dir = makeState(scenario);
        const GitStatusSummary read = GitStatusSummary::read(dir);
        QCOMPARE(withoutHead(read.wire()), expected);
        QCOMPARE(read.head.has_value(), hasHead);
        // The status record keeps the first 12 characters of the commit id, while rev-parse prints
        // the full one.
        if (hasHead)
            QCOMPARE(*read.head, gitOut(dir, {"rev-parse", "HEAD"}).left(12));
        // Outside a repository git status prints no porcelain text, so there is nothing to parse.
        if (read.isRepo) {
            // --branch adds the "# branch." header lines, from which the parser takes branch,
            // head, upstream and the ahead and behind counts.
            const QString porcelain = git(dir, {"status", "--porcelain=v2", "--branch"}).stdOut;
            // Compares whole records, head included, since both come from the same repository
            // state.
            QCOMPARE(GitStatusSummary::parse(porcelain), read);
        }
    }

    // Lines git rarely prints, and the rules for the counts.
    void parseLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonObject>("expected");
        // Only ahead is inserted: the "-0" in the first row must give the same record as a behind
        // count left at its default.
        QJsonObject ab = status(true, QStringLiteral("x"));
        ab.insert("ahead", 3);
        QTest::newRow("+3 -0") << "# branch.head x\n# branch.ab +3 -0\n" << ab;
        // Neither "+a" nor a bare "-" holds a number, and the branch from the line before must
        // survive.
        QTest::newRow("bad numbers give 0") << "# branch.head x\n# branch.ab +a -\n" << status(true, QStringLiteral("x"));
        QTest::newRow("later header wins") << "# branch.head a\n# branch.head x\n" << status(true, QStringLiteral("x"));
        // An entry line has more fields than this one, so it must be skipped without being counted
        // as staged or modified.
        QTest::newRow("short entry line ignored") << "# branch.head x\n1 M\n" << status(true, QStringLiteral("x"));
        QTest::newRow("ignored files") << "# branch.head x\n! build/\n" << status(true, QStringLiteral("x"));
        QJsonObject head = status(true, std::nullopt);
        head.insert("head", "0123456789ab");
        // The 16 digits are cut to 0123456789ab, and "(detached)" must become a missing branch,
        // not a branch of that name.
        QTest::newRow("head cut to 12") << "# branch.oid 0123456789abcdef\n# branch.head (detached)\n" << head;
    }
    void parseLines()
    {
        QFETCH(QString, text);
        QFETCH(QJsonObject, expected);
        QCOMPARE(GitStatusSummary::parse(text).wire(), expected);
    }

    // A project with its main worktree, a managed one inside it with a recorded base, and
    // one outside it; a bare repository's entry is left out.
    void scanWorktrees()
    {
        const QString project = GitRepoFixture::makeRepo(QStringLiteral("scan"));
        QVERIFY(!project.isEmpty());
        WorktreeManager manager;
        // The worktree is created on a new branch from main, and that base is what the scan must
        // report later.
        const WorktreeManager::Creation managed = manager.createWorktree(QStringLiteral("feat"), QStringLiteral("main"),
                                                                          project);
        QVERIFY(!managed.error);
        writeFile(managed.path + "/feat.txt", "1\n2\n3\n");
        QVERIFY(commitAll(managed.path, "feat"));
        // Left uncommitted on purpose of the counts below: it adds one insertion beyond the three
        // committed lines of feat.txt.
        writeFile(managed.path + "/README.md", "hello\nmore\n");
        const QString outside = project + "-outside";
        QCOMPARE(git(project, {"worktree", "add", "-q", "-b", "side", outside}).exitCode, 0);
        // An untracked file alone has to count as one change.
        writeFile(outside + "/loose.txt", "x\n");

        const HostWorktreeInfo::Scan scan = HostWorktreeInfo::scan(project);
        QVERIFY(scan.isRepo);
        QCOMPARE(scan.worktrees.size(), 3);
        const HostWorktreeInfo &main = scan.worktrees.at(0);
        QCOMPARE(main.path, project);
        QVERIFY(main.isMain && !main.isManaged);
        QCOMPARE(main.branch, QStringLiteral("main"));
        // Unlike the status record, the worktree record carries the full commit id.
        QCOMPARE(main.head, gitOut(project, {"rev-parse", "HEAD"}));
        // The managed worktree lies inside the project folder, yet it must not show up as a change
        // of the main one.
        QCOMPARE(main.changes, 0);
        QVERIFY(main.sessions.isEmpty());

        // git lists the linked worktrees in an order of its own.
        const qsizetype featAt = scan.worktrees.at(1).path == managed.path ? 1 : 2;
        // A copy rather than a reference, because its sessions are altered further down while the
        // scan stays as it was.
        HostWorktreeInfo feat = scan.worktrees.at(featAt);
        QCOMPARE(feat.path, managed.path);
        QVERIFY(!feat.isMain && feat.isManaged);
        QCOMPARE(feat.base, std::optional<QString>(QStringLiteral("main")));
        QCOMPARE(feat.insertions, 4); // three committed lines and one uncommitted
        QCOMPARE(feat.uncommittedInsertions, 1);
        QCOMPARE(feat.changes, 1);

        // The linked worktrees sit at indexes 1 and 2, so 3 - featAt is the other one.
        const HostWorktreeInfo &side = scan.worktrees.at(3 - featAt);
        QCOMPARE(side.path, outside);
        QVERIFY(!side.isManaged && !side.base);
        QCOMPARE(side.changes, 1);

        // A bare repository with a linked worktree: the bare entry is not a worktree.
        const QString bare = project + "-bare.git";
        QCOMPARE(git(project, {"clone", "-q", "--bare", project, bare}).exitCode, 0);
        const QString linked = project + "-linked";
        QCOMPARE(git(bare, {"worktree", "add", "-q", linked, "main"}).exitCode, 0);
        const HostWorktreeInfo::Scan fromLinked = HostWorktreeInfo::scan(linked);
        QCOMPARE(fromLinked.worktrees.size(), 1);
        QCOMPARE(fromLinked.worktrees.first().path, linked);
        // With the bare entry dropped, the first remaining worktree takes the role of the main
        // one.
        QVERIFY(fromLinked.worktrees.first().isMain);
        // Only the bare entry: the repository test decides, with no worktrees.
        const QString lonely = project + "-lonely.git";
        QCOMPARE(git(project, {"clone", "-q", "--bare", project, lonely}).exitCode, 0);
        const HostWorktreeInfo::Scan bareOnly = HostWorktreeInfo::scan(lonely);
        QVERIFY(bareOnly.worktrees.isEmpty());
        QCOMPARE(bareOnly.isRepo, WorktreeManager().isGitRepo(lonely));
        // Outside any repository.
        QCOMPARE(HostWorktreeInfo::scan(TestHome::makeDir("scan-plain")), (HostWorktreeInfo::Scan{false, {}}));

        // Sessions in the payload: none, the project path, a worktree, a removed worktree.
        feat.sessions = {id(9)}; // a scan never carries sessions, and the payload replaces them
        HostWorktreeInfo::Scan withStale = scan;
        withStale.worktrees[featAt] = feat;
        // Session 1 has no folder and session 2 names the project, so both go to the main
        // worktree, in the order given. Session 3 goes to the managed one. Session 4 points to a
        // folder that is not among the worktrees and is left out.
        const QJsonObject payload = HostWorkspace::worktreesPayload(
            project, withStale,
            {{id(1), std::nullopt}, {id(2), project}, {id(3), managed.path}, {id(4), project + "/gone"}});
        QCOMPARE(payload.value("is_repo"), QJsonValue(true));
        const QJsonArray trees = payload.value("worktrees").toArray();
        QCOMPARE(trees.size(), 3);
        const auto idsOf = [&trees](int i) { return trees.at(i).toObject().value("sessions").toArray(); };
        QCOMPARE(idsOf(0), (QJsonArray{"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002"}));
        // Session 9, set on the record beforehand, must be gone from the list.
        QCOMPARE(idsOf(featAt), QJsonArray{"00000000-0000-4000-8000-000000000003"});
        QCOMPARE(idsOf(3 - featAt), QJsonArray{});
        // Without sessions the key is still present and holds an empty array.
        const QJsonObject none = HostWorkspace::worktreesPayload(project, scan, {});
        QCOMPARE(none.value("worktrees").toArray().at(0).toObject().value("sessions"), QJsonValue(QJsonArray{}));

        // Every record survives its wire form.
        for (const QJsonValue &wire : trees) {
            // The payload's trees include filled and empty session lists, so both forms go through
            // the decoder.
            const std::optional<HostWorktreeInfo> decoded = HostWorktreeInfo::fromWire(wire);
            QVERIFY(decoded);
            QCOMPARE(decoded->wire(), wire.toObject());
        }
    }

    // Decoding what a host sent: only the required key fails a record.
    void decode_data()
    {
        QTest::addColumn<QJsonValue>("wire");
        QTest::addColumn<bool>("isStatus");
        QTest::addColumn<QJsonValue>("expected"); // the decoded record's wire form; null: fails

        // Fails because is_repo is missing; the rows below show that a wrong type in that key
        // fails as well.
        QTest::newRow("status: empty object") << QJsonValue(QJsonObject{}) << true << QJsonValue();
        QTest::newRow("status: not an object") << QJsonValue(QJsonArray{}) << true << QJsonValue();
        QTest::newRow("status: is_repo a text") << QJsonValue(QJsonObject{{"is_repo", "true"}}) << true << QJsonValue();
        // A wrong type in an optional key gives its default and does not fail the record: branch 3
        // becomes no branch, and 1.5 is not rounded to an ahead count. The dirty and detached
        // values sent do not change the result.
        QJsonObject typed = status(true, std::nullopt);
        QTest::newRow("status: mistyped keys take defaults")
            << QJsonValue(QJsonObject{{"is_repo", true}, {"branch", 3}, {"ahead", 1.5}, {"behind", "2"},
                                      {"dirty", true}, {"detached", false}})
            << true << QJsonValue(typed);
        // Each count has its own value, 1 to 6, so two swapped keys would show up in the round
        // trip.
        GitStatusSummary full;
        full.isRepo = true;
        full.branch = "main";
        full.head = "abc";
        full.upstream = "origin/main";
        full.ahead = 1;
        full.behind = 2;
        full.staged = 3;
        full.modified = 4;
        full.untracked = 5;
        full.conflicted = 6;
        QTest::newRow("status: round trip") << QJsonValue(full.wire()) << true << QJsonValue(full.wire());

        QTest::newRow("worktree: empty object") << QJsonValue(QJsonObject{}) << false << QJsonValue();
        QTest::newRow("worktree: path a number") << QJsonValue(QJsonObject{{"path", 1}}) << false << QJsonValue();
        // The input has no managed key, so the flag follows from the branch name. Of the four
        // session entries one survives: the plain text, the number and the id in braces are
        // dropped one by one without failing the record.
        HostWorktreeInfo managed;
        managed.path = "/w";
        managed.branch = "quorvane/x";
        managed.isManaged = true;
        managed.sessions = {id(7)};
        QTest::newRow("worktree: managed from the branch, one bad session id")
            << QJsonValue(QJsonObject{{"path", "/w"},
                                      {"branch", "quorvane/x"},
                                      {"sessions", QJsonArray{"not-a-uuid", "00000000-0000-4000-8000-000000000007", 5,
                                                              "{00000000-0000-4000-8000-000000000008}"}}})
            << false << QJsonValue(managed.wire());
        // An explicit false outweighs the branch name, and a sessions value that is not an array
        // gives an empty list.
        HostWorktreeInfo told = managed;
        told.isManaged = false;
        told.sessions.clear();
        QTest::newRow("worktree: managed given wins")
            << QJsonValue(QJsonObject{{"path", "/w"}, {"branch", "quorvane/x"}, {"managed", false}, {"sessions", "x"}})
            << false << QJsonValue(told.wire());
        // Differing numbers again, so a mix-up of committed and uncommitted counts or of
        // insertions and deletions is caught.
        HostWorktreeInfo all;
        all.path = "/w2";
        all.branch = "b";
        all.head = "h";
        all.base = "main";
        all.insertions = 1;
        all.deletions = 2;
        all.uncommittedInsertions = 3;
        all.uncommittedDeletions = 4;
        all.isMain = true;
        all.changes = 5;
        all.sessions = {id(1), id(2)};
        QTest::newRow("worktree: round trip") << QJsonValue(all.wire()) << false << QJsonValue(all.wire());
    }
    void decode()
    {
        QFETCH(QJsonValue, wire);
        // Selects the decoder, so status and worktree rows can share one table and one check.
        QFETCH(bool, isStatus);
        QFETCH(QJsonValue, expected);
        std::optional<QJsonObject> decoded;
        if (isStatus) {
            if (const auto record = GitStatusSummary::fromWire(wire))
                decoded = record->wire();
        } else if (const auto record = HostWorktreeInfo::fromWire(wire)) {
            decoded = record->wire();
        }
        // A null expected value means that decoding must fail; otherwise the decoded record is
        // encoded again and compared.
        QCOMPARE(decoded.has_value(), !expected.isNull());
        if (decoded)
            QCOMPARE(*decoded, expected.toObject());
    }

    void texts_data()
    {
        QTest::addColumn<QJsonObject>("wire");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("tooltip");
        // With no counts to show, the sidebar detail falls back to the word "git", here and for a
        // clean repository.
        QTest::newRow("not a repository") << GitStatusSummary::notARepo().wire() << "git" << "not a git repository";
        QTest::newRow("clean without upstream") << status(true, QStringLiteral("main")) << "git" << "main\nclean";
        // One staged and one modified file add up to ±2. The behind count of 0 is left out of the
        // detail, but the tooltip states it next to the ahead count.
        QJsonObject ahead = status(true, QStringLiteral("main"), 1, 1);
        ahead.insert("ahead", 3);
        ahead.insert("upstream", "origin/main");
        QTest::newRow("ahead with two changes") << ahead << "↑3 ±2"
                                                << "main → origin/main\n3 ahead, 0 behind\n1 staged, 1 modified, 0 untracked";
        QJsonObject onlyAhead = status(true, QStringLiteral("main"));
        onlyAhead.insert("ahead", 3);
        onlyAhead.insert("upstream", "origin/main");
        QTest::newRow("ahead only") << onlyAhead << "↑3" << "main → origin/main\n3 ahead, 0 behind\nclean";
        // Two untracked files and one conflicted make ±3. Without an upstream the tooltip has no
        // line for ahead and behind, although the detail shows ↓4. The conflicted count joins the
        // tooltip here and is absent from the row above that has none.
        QJsonObject behind = status(true, std::nullopt, 0, 0, 2, 1);
        behind.insert("behind", 4);
        QTest::newRow("detached, behind, conflicted") << behind << "↓4 ±3"
                                                      << "detached HEAD\n0 staged, 0 modified, 2 untracked, 1 conflicted";
    }
    void texts()
    {
        QFETCH(QJsonObject, wire);
        QFETCH(QString, detail);
        QFETCH(QString, tooltip);
        // The texts are made from a decoded record, the way a client would get it from a host.
        const std::optional<GitStatusSummary> summary = GitStatusSummary::fromWire(wire);
        QVERIFY(summary);
        QCOMPARE(summary->sidebarDetail(), detail);
        QCOMPARE(summary->tooltip(), tooltip);
    }
};

QRVN_TEST(GitStatusRecordsTest)
} // namespace TestFile_GitStatusRecordsTest

#include "GitStatusRecordsTest.moc"
