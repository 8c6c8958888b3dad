/*
 * Checks how a worktree's changes are measured and shown, by running real git in throwaway
 * repositories and comparing what comes back with counts worked out by hand. Most tests build a
 * repository and a worker's worktree, ask the manager for change sizes, recap inputs or the review
 * text, and feed the recap inputs to the recap builder. Committed changes and uncommitted ones are
 * kept apart, and many expectations turn on that split. The program used as git and the home's
 * .gitconfig are shared by the tests, so whoever replaces one must put it back.
 */
#include "DiffRecap.h"
#include "FakeTool.h"
#include "GitRepoFixture.h"
#include "GitRunner.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "WorktreeManager.h"

#include <QStandardPaths>
#include <QtTest>

namespace TestFile_WorktreeDiffsTest {
using namespace GitRepoFixture;
using DiffStat = WorktreeManager::DiffStat;
using BranchStat = WorktreeManager::BranchStat;
using Outcome = WorktreeManager::Outcome;

namespace {
// One line of text for the three counts: a single QCOMPARE covers them together, and a failure
// prints both sides in words instead of only saying that two structs differ.
QString dump(const DiffStat &s)
{
    return QStringLiteral("%1 files +%2 -%3").arg(s.filesChanged).arg(s.insertions).arg(s.deletions);
}

// The fields are status, path, old path, insertions and deletions. A file that was not renamed
// leaves the third one empty, so a modified README.md with one added line reads
// "M|README.md||1|0".
QString dump(const DiffRecap::FileChange &f)
{
    // A missing count becomes "-" and not "0", so a binary file, which has no line counts, cannot
    // pass for a text file in which no line changed.
    auto count = [](const std::optional<qint64> &n) { return n ? QString::number(*n) : QStringLiteral("-"); };
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(f.status, f.path, f.oldPath.value_or(QString()), count(f.insertions), count(f.deletions));
}

// A worker branch with every kind of change the recap reads: a rename with an edit, a
// binary, paths git quotes (octal escapes; a tab and a double quote), a root file, a
// test file, two commits, and an uncommitted edit on top. The repository also names an
// external diff and a textconv driver that leave markers if they ever run.
struct Fixture
{
    // The main checkout, the worker's linked worktree, and a folder of its own for the drivers'
    // marker files, which therefore never count as changes in either checkout.
    QString repo;
    QString worktree;
    QString markers;
    WorktreeManager manager;

    // The order matters: base files, the branch that names them, the worktree, two commits, one
    // uncommitted edit, and the drivers last. It returns false as soon as a commit or the
    // worktree's creation fails, leaving later fields empty, so callers wrap it in QVERIFY.
    bool make()
    {
        repo = makeRepo(QStringLiteral("diffs"));
        QStringList ten;
        for (int i = 1; i <= 10; ++i)
            ten << QStringLiteral("line %1").arg(i);
        // Only the tenth line changes later. With nine of ten lines the same, the file stays well
        // above the similarity git wants before it calls a delete and an add a rename.
        writeFile(repo + QStringLiteral("/src/a.go"), ten.join(QLatin1Char('\n')).toUtf8() + '\n');
        // The length is given because the data starts with a NUL; built from a plain C string the
        // array would be empty. The NUL is also what makes git treat the file as binary.
        writeFile(repo + QStringLiteral("/blob.bin"), QByteArray("\x00\x01\x02binary\x00", 10));
        // The worker never touches this file, so it must not turn up in the recap.
        writeFile(repo + QStringLiteral("/tests/old_test.py"), "x = 1\n");
        if (!commitAll(repo, QStringLiteral("base files")))
            return false;
        // Names the starting commit apart from the checked-out branch, so that a test can delete
        // the base later without disturbing either checkout.
        git(repo, {"branch", "base"});
        const WorktreeManager::Creation c = manager.createWorktree(QStringLiteral("work"), QStringLiteral("base"), repo);
        if (c.error)
            return false;
        worktree = c.path;

        git(worktree, {"mv", "src/a.go", "src/b.go"});
        // Replacing one line counts as one insertion and one deletion, the "1|1" expected for
        // src/b.go.
        ten.last() = QStringLiteral("line ten");
        writeFile(worktree + QStringLiteral("/src/b.go"), ten.join(QLatin1Char('\n')).toUtf8() + '\n');
        writeFile(worktree + QStringLiteral("/blob.bin"), QByteArray("\x00\x03\x04changed\x00", 11));
        if (!commitAll(worktree, QStringLiteral("rename and binary")))
            return false;
        writeFile(worktree + QStringLiteral("/caf\u00e9.txt"), "un\ndeux\n");
        writeFile(worktree + QStringLiteral("/tab\tand\"quote.txt"), "odd\n");
        writeFile(worktree + QStringLiteral("/tests/new_test.py"), "a\nb\nc\n");
        writeFile(worktree + QStringLiteral("/README.md"), "hello\nworld\n");
        if (!commitAll(worktree, QStringLiteral("add files")))
            return false;
        // Left uncommitted on purpose. README.md gains one line in the commits and one more here,
        // so it counts +1 in the recap but +2 when the working tree is measured against the base.
        writeFile(worktree + QStringLiteral("/README.md"), "hello\nworld\nmore\n");

        markers = TestHome::makeDir(QStringLiteral("markers"));
        const QString ext = FakeTool::write(markers + QStringLiteral("/ext"), "touch '" + markers.toUtf8() + "/external-ran'\n");
        // git takes what a textconv program prints as the file's text, so the script must still
        // print the file after leaving its marker.
        const QString conv = FakeTool::write(markers + QStringLiteral("/conv"),
                                             "touch '" + markers.toUtf8() + "/textconv-ran'\ncat \"$1\"\n");
        // Settings and info/attributes of the main repository also apply in its linked worktrees,
        // which is how both drivers reach the worker's folder.
        git(repo, {"config", "diff.external", ext});
        git(repo, {"config", "diff.conv.textconv", conv});
        writeFile(repo + QStringLiteral("/.git/info/attributes"), "* diff=conv\n");
        return true;
    }

    // The names come back sorted, so external-ran stands before textconv-ran in the comparisons.
    QStringList markersLeft() const
    {
        return QDir(markers).entryList({QStringLiteral("*-ran")}, QDir::Files);
    }
};
}

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the rows for the
// slot named without that ending, which then runs once for each row and reads its values with
// QFETCH.
class WorktreeDiffsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs after each test, and after each row of one with data. cutAtTheTimeLimit relies on it,
    // as it replaces git and does not put it back itself.
    void cleanup() { GitRunner::setExecutableForTesting({}); }

    void realOutputThroughTheParsers()
    {
        Fixture f;
        QVERIFY(f.make());
        // The fixture's drivers do run under plain git; ours must never start them.
        git(f.worktree, {"diff", "base...HEAD"});
        // Two runs are needed: an external diff takes the place of git's own diff, so the textconv
        // driver only gets its turn once the external one is switched off.
        git(f.worktree, {"diff", "--no-ext-diff", "base...HEAD"});
        QCOMPARE(f.markersLeft(), (QStringList{"external-ran", "textconv-ran"}));
        // The markers must go before the manager is used, or the empty list expected at the end
        // would prove nothing.
        for (const QString &m : f.markersLeft())
            QFile::remove(f.markers + QLatin1Char('/') + m);

        const std::optional<BranchStat> stat = f.manager.branchStat(f.worktree, QStringLiteral("base"));
        QVERIFY(stat);
        // Working tree against base: src/b.go +1 -1, the French file +2, the odd name +1, the new
        // test +3 and README.md +2 make +9 -1. The binary file adds to the six files but to no
        // line count.
        QCOMPARE(dump(stat->total), QStringLiteral("6 files +9 -1"));
        QCOMPARE(dump(stat->uncommitted), QStringLiteral("1 files +1 -0"));
        // The first segment is the total, the second, marked "~", the uncommitted part. The minus
        // is U+2212 and not a hyphen, so an expected text typed with "-" would not match.
        QCOMPARE(WorktreeManager::sidebarSegments(*stat),
                 (std::optional<WorktreeManager::SidebarSegments>({QStringLiteral("+9 \u22121"), QStringLiteral("~+1 \u22120")})));

        const WorktreeManager::RecapInputs inputs = f.manager.recapInputs(f.worktree, QStringLiteral("base"));
        QCOMPARE(inputs.outcome, Outcome::complete);
        // The inputs hold git's output as printed, names still quoted: the two UTF-8 bytes of the
        // accented letter, C3 A9, appear as octal 303 and 251. Undoing this is left to
        // DiffRecap::build, whose paths below are plain.
        QVERIFY(inputs.nameStatus.contains(QStringLiteral("\"caf\\303\\251.txt\"")));
        QVERIFY(inputs.nameStatus.contains(QStringLiteral("\"tab\\tand\\\"quote.txt\"")));
        QVERIFY(inputs.numstat.contains(QStringLiteral("src/{a.go => b.go}")));
        const DiffRecap recap = DiffRecap::build(inputs.nameStatus, inputs.numstat, inputs.log);
        // Keyed by path, so the comparison does not depend on the order in which the recap lists
        // its files.
        QMap<QString, QString> byPath;
        for (const DiffRecap::FileChange &c : recap.files)
            byPath.insert(c.path, dump(c));
        const QMap<QString, QString> expected{
            {"README.md", "M|README.md||1|0"},
            {"blob.bin", "M|blob.bin||-|-"},
            {QStringLiteral("caf\u00e9.txt"), QStringLiteral("A|caf\u00e9.txt||2|0")},
            {"src/b.go", "R|src/b.go|src/a.go|1|1"},
            {"tab\tand\"quote.txt", "A|tab\tand\"quote.txt||1|0"},
            {"tests/new_test.py", "A|tests/new_test.py||3|0"},
        };
        QCOMPARE(byPath, expected);
        // Newest commit first. Each entry ends with the subject after a blank, so the check does
        // not need the hash, which differs from run to run.
        QCOMPARE(recap.commits.size(), 2);
        QVERIFY(recap.commits.first().endsWith(QStringLiteral(" add files")));
        // The recap covers commits only, so README.md counts +1 here and the sum is 1+2+1+3+1 = 8,
        // one less than the +9 of the branch total.
        QCOMPARE(recap.headline(), QStringLiteral("6 files \u00b7 +8 \u22121 \u00b7 2 commits"));
        // The branch changes a source file, src/b.go, but also adds tests/new_test.py, and that is
        // enough to keep this warning off.
        QVERIFY(!recap.hasSourceWithoutTests());
        QCOMPARE(recap.fileMap().first().directory, QStringLiteral("."));

        const WorktreeManager::ReviewDiff review = f.manager.reviewDiff(f.worktree, QStringLiteral("base"));
        QCOMPARE(review.outcome, Outcome::complete);
        QVERIFY(review.text.startsWith(QStringLiteral("diff --git ")));
        QVERIFY(review.text.contains(QStringLiteral("rename from src/a.go")));
        const QString separator = QStringLiteral("\n\n# \u2500\u2500 uncommitted working-tree changes \u2500\u2500\n\n");
        // Counted in UTF-8: each of the four line-drawing characters takes three bytes, so the 44
        // characters come to 52 bytes.
        QCOMPARE(separator.toUtf8().size(), 52);
        const qsizetype at = review.text.indexOf(separator);
        QVERIFY(at > 0);
        // After the separator comes a second, complete diff that holds the uncommitted README.md
        // edit alone; its last added line also ends the whole text.
        QVERIFY(review.text.mid(at + separator.size()).startsWith(QStringLiteral("diff --git a/README.md b/README.md")));
        QVERIFY(review.text.endsWith(QStringLiteral("+more\n")));

        QVERIFY(!WorktreeManager::isMerged(QStringLiteral("quorvane/work"), f.repo));
        QCOMPARE(f.markersLeft(), QStringList());
    }

    // A worker that renames a file whose name git quotes (any non-ASCII letter, under the
    // default core.quotepath) and edits it: the recap counts the lines the diff shows.
    void renamesOfQuotedNamesKeepTheirCounts()
    {
        const QString repo = makeRepo(QStringLiteral("quoted-renames"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        QStringList forty;
        for (int i = 1; i <= 40; ++i)
            forty << QStringLiteral("line %1").arg(i);
        // Forty shared lines keep both renamed files far more alike than different, so the few
        // lines added below cannot turn a rename into a delete and an add.
        const QByteArray body = forty.join(QLatin1Char('\n')).toUtf8() + '\n';
        writeFile(repo + QStringLiteral("/dir/caf\u00e9.c"), body);
        writeFile(repo + QStringLiteral("/src/plain.c"), body + "plain\n");
        QVERIFY(commitAll(repo, QStringLiteral("base")));
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("renames"), std::nullopt, repo);
        QVERIFY(!c.error);
        git(c.path, {"mv", QStringLiteral("dir/caf\u00e9.c"), QStringLiteral("dir/caf\u00e8.c")});
        writeFile(c.path + QStringLiteral("/dir/caf\u00e8.c"), body + "added\n");
        // git mv does not create the target's folder, so it has to exist first. The blank in its
        // name adds another character the parser must carry through.
        QVERIFY(QDir().mkpath(c.path + QStringLiteral("/src/x y")));
        git(c.path, {"mv", QStringLiteral("src/plain.c"), QStringLiteral("src/x y/\u00e9t\u00e9.c")});
        writeFile(c.path + QStringLiteral("/src/x y/\u00e9t\u00e9.c"), body + "plain\nmore\nagain\n");
        QVERIFY(commitAll(c.path, QStringLiteral("renamed")));

        const WorktreeManager::RecapInputs inputs = m.recapInputs(c.path, QStringLiteral("main"));
        QCOMPARE(inputs.outcome, Outcome::complete);
        // When a name needs quoting, git prints the two full names with an arrow between them
        // instead of the shorter brace form. This makes sure the fixture really produces that form
        // before the parser is judged on it.
        QVERIFY2(inputs.numstat.contains(QStringLiteral("\" => \"")), qPrintable(inputs.numstat));
        const DiffRecap recap = DiffRecap::build(inputs.nameStatus, inputs.numstat, inputs.log);
        QStringList files;
        for (const DiffRecap::FileChange &f : recap.files)
            files << dump(f);
        files.sort();
        QCOMPARE(files, (QStringList{QStringLiteral("R|dir/caf\u00e8.c|dir/caf\u00e9.c|1|0"),
                                     QStringLiteral("R|src/x y/\u00e9t\u00e9.c|src/plain.c|2|0")}));
        QCOMPARE(recap.headline(), QStringLiteral("2 files \u00b7 +3 \u22120 \u00b7 1 commit"));
    }

    // The owner's own ~/.gitconfig is read by every git we run. What we parse (the recap's
    // inputs, the change sizes, the merged check) and the diff the owner is shown must come
    // out as without it, save for the prefixes the owner asked their diffs to carry.
    void ownersSettingsChangeNothingRead_data()
    {
        QTest::addColumn<QByteArray>("settings");
        // False for the settings that may change the diff's own text, its prefixes or the way it
        // writes names. In those rows the parsed values must still be equal, and only the text
        // comparison is skipped.
        QTest::addColumn<bool>("sameDiffText");
        QTest::newRow("color.ui always") << QByteArray("[color]\n\tui = always\n") << true;
        QTest::newRow("color.diff always") << QByteArray("[color]\n\tdiff = always\n") << true;
        QTest::newRow("log.decorate full") << QByteArray("[log]\n\tdecorate = full\n") << true;
        QTest::newRow("log.decorate short, coloured")
            << QByteArray("[log]\n\tdecorate = short\n[color]\n\tui = always\n") << true;
        QTest::newRow("a pager") << QByteArray("[core]\n\tpager = less -R\n[pager]\n\tdiff = true\n\tlog = true\n")
                                 << true;
        QTest::newRow("diff.noprefix") << QByteArray("[diff]\n\tnoprefix = true\n") << false;
        QTest::newRow("diff.mnemonicprefix") << QByteArray("[diff]\n\tmnemonicprefix = true\n") << false;
        // git ignores an alias that has the name of a built-in command, so swapping diff and log
        // must have no effect.
        QTest::newRow("an alias shadowing diff") << QByteArray("[alias]\n\tdiff = log\n\tlog = diff\n") << true;
        QTest::newRow("core.quotePath off") << QByteArray("[core]\n\tquotePath = false\n") << false;
        // The fixture then signs its last commit: the signature's lines went into the log.
        QTest::newRow("log.showSignature, a signed commit") << QByteArray("[log]\n\tshowSignature = true\n") << true;
    }
    void ownersSettingsChangeNothingRead()
    {
        QFETCH(QByteArray, settings);
        QFETCH(bool, sameDiffText);
        Fixture f;
        QVERIFY(f.make());
        if (settings.contains("showSignature")) {
            const QString key = TestHome::makeDir(QStringLiteral("signing")) + QStringLiteral("/key");
            const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
            QVERIFY2(!keygen.isEmpty(), "ssh-keygen is needed to sign a commit");
            QCOMPARE(ProcessRunner::runAndWait(keygen,
                                               {"-q", "-t", "ed25519", "-N", "", "-f", key})
                         .exitCode,
                     0);
            // An empty commit adds a log entry and no changed file. The signing settings go in by
            // -c, so they hold for this one command and the home still has no .gitconfig for the
            // first reading.
            QCOMPARE(git(f.worktree, {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + key + ".pub", "commit", "-q",
                                      "-S", "--allow-empty", "-m", "signed"})
                         .exitCode,
                     0);
        }
        const QString base = QStringLiteral("base");
        // Takes one full reading: files sorted, then commits in log order, change sizes, the
        // merged check, and the review text. It runs once without and once with the owner's
        // settings, and the two results are compared.
        const auto read = [&] {
            const WorktreeManager::RecapInputs inputs = f.manager.recapInputs(f.worktree, base);
            const DiffRecap recap = DiffRecap::build(inputs.nameStatus, inputs.numstat, inputs.log);
            QStringList parsed;
            for (const DiffRecap::FileChange &c : recap.files)
                parsed << dump(c);
            parsed.sort();
            parsed += recap.commits;
            const std::optional<BranchStat> stat = f.manager.branchStat(f.worktree, base);
            parsed << (stat ? dump(stat->total) + QLatin1Char('/') + dump(stat->uncommitted) : QStringLiteral("none"));
            parsed << (WorktreeManager::isMerged(QStringLiteral("base"), f.repo) ? QStringLiteral("merged")
                                                                                   : QStringLiteral("not merged"));
            return std::pair{parsed, f.manager.reviewDiff(f.worktree, base).text};
        };
        const auto [plain, plainDiff] = read();
        const QString config = TestHome::path() + QStringLiteral("/.gitconfig");
        // The first reading only serves as the plain one if no .gitconfig was there while it ran.
        QVERIFY(!QFileInfo::exists(config));
        QVERIFY(writeFile(config, settings));
        const auto [owners, ownersDiff] = read();
        // Removed before the comparisons, because a failing QCOMPARE returns at once and would
        // leave the settings in force for the tests that follow.
        QFile::remove(config);

        QCOMPARE(owners, plain);
        // An escape character would mean that colour codes got into the text. The failure message
        // shows only the first 400 characters of the diff.
        QVERIFY2(!ownersDiff.contains(QLatin1Char('\x1b')), qPrintable(ownersDiff.left(400)));
        if (sameDiffText)
            QCOMPARE(ownersDiff, plainDiff);
        QCOMPARE(f.markersLeft(), QStringList());
    }

    void baseDeletedAfterwards()
    {
        Fixture f;
        QVERIFY(f.make());
        git(f.repo, {"branch", "-D", "base"});
        const std::optional<BranchStat> stat = f.manager.branchStat(f.worktree, QStringLiteral("base"));
        QVERIFY(stat);
        // With the base gone there is nothing to measure the commits against, so the total falls
        // back to the uncommitted part. The sidebar then shows that part once, marked "~", and no
        // second segment.
        QCOMPARE(dump(stat->total), dump(stat->uncommitted));
        QCOMPARE(WorktreeManager::sidebarSegments(*stat)->total, QStringLiteral("~+1 \u22120"));

        const WorktreeManager::ReviewDiff review = f.manager.reviewDiff(f.worktree, QStringLiteral("base"));
        QCOMPARE(review.outcome, Outcome::failed);
        QVERIFY2(review.error.contains(QStringLiteral("base")), qPrintable(review.error));
        // A failed comparison with the base does not cost the owner the uncommitted part: the text
        // starts straight with the separator, since no committed diff comes before it.
        QVERIFY(review.text.startsWith(QStringLiteral("\n\n# \u2500\u2500 uncommitted")));
        const WorktreeManager::RecapInputs inputs = f.manager.recapInputs(f.worktree, QStringLiteral("base"));
        QCOMPARE(inputs.outcome, Outcome::failed);
        QVERIFY(!inputs.error.isEmpty());
        QCOMPARE(f.markersLeft(), QStringList());
    }

    void cleanAndUncommittedOnly()
    {
        const QString repo = makeRepo(QStringLiteral("clean"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const QString wt = m.createWorktree(QStringLiteral("idle"), std::nullopt, repo).path;
        // A clean worktree gives counts of zero, which is not the same as no value: the last line
        // of this test expects nullopt for a folder that is no repository.
        QCOMPARE(m.diffStat(wt), std::optional<DiffStat>(DiffStat{}));
        QCOMPARE(m.branchStat(wt, QStringLiteral("main")), std::optional<BranchStat>(BranchStat{}));
        QCOMPARE(WorktreeManager::sidebarSegments(*m.branchStat(wt, QStringLiteral("main"))), std::nullopt);
        const WorktreeManager::ReviewDiff empty = m.reviewDiff(wt, QStringLiteral("main"));
        QCOMPARE(empty.text, QString());
        QCOMPARE(empty.outcome, Outcome::complete);

        writeFile(wt + QStringLiteral("/README.md"), "hello\nagain\n");
        // Untracked files are in no count, so the expected size below stays at one file although
        // two were written.
        writeFile(wt + QStringLiteral("/untracked.txt"), "not counted\n");
        const std::optional<BranchStat> stat = m.branchStat(wt, QStringLiteral("main"));
        QCOMPARE(dump(stat->uncommitted), QStringLiteral("1 files +1 -0"));
        QCOMPARE(*WorktreeManager::sidebarSegments(*stat),
                 (WorktreeManager::SidebarSegments{QStringLiteral("~+1 \u22120"), std::nullopt}));
        QVERIFY(m.reviewDiff(wt, QStringLiteral("main")).text.startsWith(QStringLiteral("\n\n# \u2500\u2500 uncommitted")));
        QCOMPARE(m.diffStat(TestHome::makeDir(QStringLiteral("no-repo"))), std::nullopt);
    }

    // What the worker's commits say of attributes decides nothing the owner is shown: its
    // changes show as text, and count their lines in the recap, however its .gitattributes
    // mark them, while the base's own rule (here "*.dat -diff") still holds.
    void workersAttributesHideNothing_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("rules");
        QTest::newRow("every file without diff") << ".gitattributes" << QByteArray("* -diff\n");
        QTest::newRow("every file binary") << ".gitattributes" << QByteArray("* binary\n");
        QTest::newRow("a folder's own file") << "src/.gitattributes" << QByteArray("*.c -diff\n");
        QTest::newRow("the base's binary rule undone") << ".gitattributes" << QByteArray("*.dat diff\n* -diff\n");
    }
    void workersAttributesHideNothing()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, rules);
        const QString repo = makeRepo(QStringLiteral("attributes"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        // This rule is committed before the worktree is made, so it belongs to the base and must
        // go on hiding table.dat, whatever the worker's commit says.
        writeFile(repo + QStringLiteral("/.gitattributes"), "*.dat -diff\n");
        writeFile(repo + QStringLiteral("/src/main.c"), "int main() { return 0; }\n");
        writeFile(repo + QStringLiteral("/table.dat"), "one\n");
        QVERIFY(commitAll(repo, QStringLiteral("base")));
        WorktreeManager m;
        const WorktreeManager::Creation c = m.createWorktree(QStringLiteral("hide"), std::nullopt, repo);
        QVERIFY(!c.error);
        writeFile(c.path + QLatin1Char('/') + file, rules);
        writeFile(c.path + QStringLiteral("/src/main.c"), "int main() { steal(); return 0; }\n");
        writeFile(c.path + QStringLiteral("/table.dat"), "two\n");
        QVERIFY(commitAll(c.path, QStringLiteral("hidden")));
        // Plain git in the worktree does hide it: the rows are worth testing.
        QVERIFY(git(c.path, {"diff", "main...HEAD", "--", "src/main.c"}).stdOut.contains(QLatin1String("Binary files")));

        const WorktreeManager::ReviewDiff review = m.reviewDiff(c.path, QStringLiteral("main"));
        QCOMPARE(review.outcome, Outcome::complete);
        // The changed line has to appear as text although the worker's own rules would have git
        // report the file as binary.
        QVERIFY2(review.text.contains(QStringLiteral("\n+int main() { steal(); return 0; }\n")), qPrintable(review.text));
        // The rules file is itself one of the worker's changes, so its first line must show up in
        // the diff as an added line.
        QVERIFY2(review.text.contains(QStringLiteral("\n+") + QString::fromUtf8(rules).section(QLatin1Char('\n'), 0, 0)),
                 qPrintable(review.text));
        QVERIFY2(review.text.contains(QStringLiteral("Binary files a/table.dat and b/table.dat differ")), qPrintable(review.text));
        QCOMPARE(review.commit, git(c.path, {"rev-parse", "HEAD"}).stdOut.trimmed());

        // The recap counts the lines the diff shows: none of the worker's changes reads as a
        // binary file of no lines.
        const WorktreeManager::RecapInputs recap = m.recapInputs(c.path, QStringLiteral("main"), review.commit);
        QCOMPARE(recap.outcome, Outcome::complete);
        // One line replaced gives 1 and 1. The table.dat row keeps the two dashes git prints for a
        // binary file, because there the base's rule applies.
        QVERIFY2(recap.numstat.contains(QStringLiteral("1\t1\tsrc/main.c\n")), qPrintable(recap.numstat));
        QVERIFY2(recap.numstat.contains(QStringLiteral("-\t-\ttable.dat\n")), qPrintable(recap.numstat));
        QVERIFY2(recap.nameStatus.contains(QStringLiteral("M\tsrc/main.c\n")), qPrintable(recap.nameStatus));
    }

    void optionLikeBaseIsRefused()
    {
        const QString repo = makeRepo(QStringLiteral("dash-base"));
        QVERIFY2(!repo.isEmpty(), "the fixture could not make its repository");
        WorktreeManager m;
        const QString out = TestHome::makeDir(QStringLiteral("out")) + QStringLiteral("/written");
        // Read as an option, this text would have git diff write its output to that file, which is
        // why the test ends by checking that the file does not exist.
        const QString base = QStringLiteral("--output=") + out;
        QCOMPARE(m.reviewDiff(repo, base).outcome, Outcome::failed);
        QCOMPARE(m.recapInputs(repo, base).outcome, Outcome::failed);
        // The size query still gives a value for a base it cannot use, as it does after the base
        // branch was deleted, while the review and the recap report failure.
        QVERIFY(m.branchStat(repo, base));
        QVERIFY(!WorktreeManager::isMerged(QStringLiteral("--output=") + out, repo));
        QVERIFY(!QFileInfo::exists(out));
    }

    void isMerged_data()
    {
        QTest::addColumn<QString>("branch");
        QTest::addColumn<bool>("merged");
        QTest::newRow("merged branch") << "done" << true;
        QTest::newRow("unmerged branch") << "open" << false;
        QTest::newRow("missing branch") << "nosuch" << false;
        // git's branch listing takes patterns, and "d*" would match the merged branch "done". The
        // name has to be compared as it stands.
        QTest::newRow("pattern characters match no other branch") << "d*" << false;
        QTest::newRow("one-character pattern") << "d?ne" << false;
        QTest::newRow("option-like name") << "-d" << false;
    }
    void isMerged()
    {
        QFETCH(QString, branch);
        QFETCH(bool, merged);
        // Static, so that the first row builds the repository and the others reuse it; the merged
        // check only reads.
        static QString repo;
        if (repo.isEmpty()) {
            repo = makeRepo(QStringLiteral("merged"));
            git(repo, {"branch", "done"});
            // Only "open" gets a commit of its own. Once main is checked out again that commit is
            // outside it, whereas "done" points at a commit main contains.
            git(repo, {"checkout", "-q", "-b", "open"});
            writeFile(repo + QStringLiteral("/x"), "x\n");
            commitAll(repo, QStringLiteral("open work"));
            git(repo, {"checkout", "-q", "main"});
        }
        QCOMPARE(WorktreeManager::isMerged(branch, repo), merged);
    }

    // A git that outlives the 10 s limit: the text is marked cut, never complete.
    void cutAtTheTimeLimit_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("reviewDiff") << "review";
        QTest::newRow("recapInputs") << "recap";
    }
    void cutAtTheTimeLimit()
    {
        QFETCH(QString, operation);
        const QString dir = TestHome::makeDir(QStringLiteral("slow"));
        // This git answers "whole" at once, except for the numstat call of the recap and the
        // committed diff of the review, where it prints "partial" and sleeps for 30 s. With exec
        // the sleep takes the shell's place, so ending the process ends the sleep too.
        GitRunner::setExecutableForTesting(FakeTool::write(dir + QStringLiteral("/git"),
                                                           "case \"$*\" in\n"
                                                           // The review names the commit HEAD resolved to, which this git says is "whole".
                                                           "  *--numstat*|*--no-textconv\\ --end-of-options\\ base...whole*) printf 'partial\\n'; exec sleep 30;;\n"
                                                           "esac\n"
                                                           "printf 'whole\\n'\n"));
        WorktreeManager m;
        if (operation == QLatin1String("review")) {
            const WorktreeManager::ReviewDiff r = m.reviewDiff(dir, QStringLiteral("base"));
            QCOMPARE(r.outcome, Outcome::cut);
        } else {
            const WorktreeManager::RecapInputs r = m.recapInputs(dir, QStringLiteral("base"));
            // Only one of the recap's calls runs out of time, yet the outcome as a whole is cut,
            // while the answers that did arrive in full are kept.
            QCOMPARE(r.outcome, Outcome::cut);
            QCOMPARE(r.nameStatus, QStringLiteral("whole\n"));
            QCOMPARE(r.log, QStringLiteral("whole\n"));
        }
    }

    void parseShortstat_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plural forms") << " 3 files changed, 10 insertions(+), 2 deletions(-)\n" << "3 files +10 -2";
        QTest::newRow("singular forms") << " 1 file changed, 1 insertion(+), 1 deletion(-)\n" << "1 files +1 -1";
        QTest::newRow("no deletions") << " 2 files changed, 5 insertions(+)\n" << "2 files +5 -0";
        QTest::newRow("only deletions") << " 1 file changed, 4 deletions(-)" << "1 files +0 -4";
        QTest::newRow("empty") << "" << "0 files +0 -0";
        QTest::newRow("tabs around the number") << "\t7 files changed" << "7 files +0 -0";
        // Twenty digits exceed the largest signed 64-bit number, about 9.2 times 10 to the 18th.
        // Such a number counts as zero rather than wrapping round.
        QTest::newRow("number too large for 64 bits") << " 99999999999999999999 files changed" << "0 files +0 -0";
        QTest::newRow("later piece of a kind wins") << "1 file, 2 files" << "2 files +0 -0";
    }
    void parseShortstat()
    {
        QFETCH(QString, summary);
        QFETCH(QString, expected);
        QCOMPARE(dump(WorktreeManager::parseShortstat(summary)), expected);
    }

    void sidebarSegments_data()
    {
        // Six numbers make up one row, and the test turns them into two groups of three: first the
        // total, then the uncommitted part.
        QTest::addColumn<QList<qint64>>("numbers"); // total files, +, −, uncommitted files, +, −
        QTest::addColumn<QString>("total");         // "none" for no result
        QTest::addColumn<QString>("uncommitted");   // "" for none
        QTest::newRow("all zero") << QList<qint64>{0, 0, 0, 0, 0, 0} << "none" << "";
        QTest::newRow("committed only") << QList<qint64>{2, 10, 3, 0, 0, 0} << QStringLiteral("+10 \u22123") << "";
        QTest::newRow("committed and uncommitted")
            << QList<qint64>{2, 10, 3, 1, 4, 1} << QStringLiteral("+10 \u22123") << QStringLiteral("~+4 \u22121");
        QTest::newRow("every change uncommitted") << QList<qint64>{1, 4, 1, 1, 4, 1} << QStringLiteral("~+4 \u22121") << "";
        // This happens when an edit undoes a commit: if a commit removes four lines and the
        // working tree puts them back, the total is zero and the uncommitted part is +4.
        QTest::newRow("zero total, uncommitted insertions") << QList<qint64>{0, 0, 0, 1, 4, 0} << QStringLiteral("~+4 \u22120") << "";
        // A changed file can have no line counts, for instance a binary one, so the file count
        // alone has to be enough to show the segment.
        QTest::newRow("uncommitted file count alone still shows")
            << QList<qint64>{3, 5, 0, 1, 0, 0} << QStringLiteral("+5 \u22120") << QStringLiteral("~+0 \u22120");
    }
    void sidebarSegments()
    {
        QFETCH(QList<qint64>, numbers);
        QFETCH(QString, total);
        QFETCH(QString, uncommitted);
        const BranchStat stat{{numbers[0], numbers[1], numbers[2]}, {numbers[3], numbers[4], numbers[5]}};
        const auto segments = WorktreeManager::sidebarSegments(stat);
        // A missing result is compared as "none", and a missing second segment as an empty text.
        QCOMPARE(segments ? segments->total : QStringLiteral("none"), total);
        QCOMPARE(segments ? segments->uncommitted.value_or(QString()) : QString(), uncommitted);
    }
};

QRVN_TEST(WorktreeDiffsTest)
} // namespace TestFile_WorktreeDiffsTest

#include "WorktreeDiffsTest.moc"
