/*
 * Pins how git's name-status, numstat and log text turn into a DiffRecap: which files changed,
 * with what line counts, and how they are summed up. The name-status text decides the list of
 * files, and numstat only adds counts to the paths it matches, so much of the table is about both
 * texts spelling one path differently. Further tests cover the path helpers, the sorting of paths
 * into categories, the headline and the grouping by folder. No git is run and no state is shared,
 * so the tests do not depend on their order.
 */
#include "DiffRecap.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_DiffRecapTest {
using Category = DiffRecap::Category;

namespace {
// Writes a change as status, path, old path, insertions and deletions. A missing count prints as
// "-", so it stays apart from a real 0.
QString dump(const DiffRecap::FileChange &f)
{
    auto count = [](const std::optional<qint64> &n) { return n ? QString::number(*n) : QStringLiteral("-"); };
    // All values go into one arg() call, which fills the places in a single pass. With chained
    // calls a path containing "%1" would itself be filled in.
    return QStringLiteral("%1|%2|%3|%4|%5")
        .arg(f.status, f.path, f.oldPath ? *f.oldPath : QStringLiteral("(none)"), count(f.insertions), count(f.deletions));
}

QStringList dumpFiles(const DiffRecap &r)
{
    QStringList out;
    for (const DiffRecap::FileChange &f : r.files)
        out << dump(f);
    return out;
}
}

// In the rows a single backslash escape such as \t is a real tab between fields, while a doubled
// one such as \\303 reaches the parser as a backslash and digits, the way git prints it.
class DiffRecapTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void build_data()
    {
        QTest::addColumn<QString>("nameStatus");
        QTest::addColumn<QString>("numstat");
        QTest::addColumn<QStringList>("files");
        // The score behind the R is dropped. The braces in the numstat row expand to src/a.go and
        // src/b.go, and the counts are found under the new name.
        QTest::newRow("rename with brace numstat") << "R087\tsrc/a.go\tsrc/b.go\n" << "3\t1\tsrc/{a.go => b.go}\n"
                                                   << QStringList{"R|src/b.go|src/a.go|3|1"};
        QTest::newRow("binary file has no counts") << "M\tlogo.png\n" << "-\t-\tlogo.png\n" << QStringList{"M|logo.png|(none)|-|-"};
        // A file without a numstat row is kept with both counts absent, not zero.
        QTest::newRow("no numstat row") << "D\tgone.c\n" << "" << QStringList{"D|gone.c|(none)|-|-"};
        // The first line has no path and the second no status. Both are passed over, and the line
        // after them is still read.
        QTest::newRow("one field and empty status are skipped") << "M\n\tx.c\nA\tkept.c\n" << ""
                                                                << QStringList{"A|kept.c|(none)|-|-"};
        // An R needs three fields to be a rename. With two, the second field is the path, there is
        // no old path, and the numstat row still matches.
        QTest::newRow("R with two fields reads as a plain path") << "R100\tonly.c\n" << "1\t0\tonly.c\n"
                                                                 << QStringList{"R|only.c|(none)|1|0"};
        QTest::newRow("lower-case r is not a rename") << "r\told.c\tnew.c\n" << ""
                                                      << QStringList{"r|old.c|(none)|-|-"};
        // The octal escapes 303 and 251 are the two UTF-8 bytes of one accented letter. Both texts
        // are unquoted before the names are matched.
        QTest::newRow("quoted paths on both sides")
            << "A\t\"caf\\303\\251.txt\"\n" << "2\t0\t\"caf\\303\\251.txt\"\n" << QStringList{QStringLiteral("A|caf\u00e9.txt|(none)|2|0")};
        // This numstat row splits into four fields: 1, 0, a and b. Everything from the third on is
        // joined with tabs again, which gives the same name as the unquoted one.
        QTest::newRow("path with a tab joins the later fields") << "A\t\"a\\tb\"\n" << "1\t0\ta\tb\n"
                                                                << QStringList{"A|a\tb|(none)|1|0"};
        // The counts are replaced, not added up: the result is 9 and 9, not 10 and 10.
        QTest::newRow("later numstat row replaces an earlier one") << "M\tx.c\n" << "1\t1\tx.c\n9\t9\tx.c\n"
                                                                   << QStringList{"M|x.c|(none)|9|9"};
        // "+4" reads as 4 and "-2" as -2, while "4x" and an empty field give no count. The twenty
        // nines do not fit into 64 bits and give none either, but the 1 beside them is kept: each
        // count is read on its own.
        QTest::newRow("counts: sign allowed, junk and overflow absent")
            << "M\ta\nM\tb\nM\tc\n" << "+4\t-2\ta\n4x\t\tb\n99999999999999999999\t1\tc\n"
            << QStringList{"M|a|(none)|4|-2", "M|b|(none)|-|-", "M|c|(none)|-|1"};
        QTest::newRow("short numstat line ignored") << "M\tx.c\n" << "1\tx.c\n" << QStringList{"M|x.c|(none)|-|-"};
        // A copy is read like a rename, with the source as its old path. Its counts of 0 stay 0
        // and do not become absent.
        QTest::newRow("copy") << "C075\tsrc/a.c\tlib/a.c\n" << "0\t0\t{src => lib}/a.c\n"
                              << QStringList{"C|lib/a.c|src/a.c|0|0"};
        // A file may be named with git's rename arrow in it: unless name-status says it
        // was renamed, its numstat row is its name as printed.
        QTest::newRow("added file named with an arrow") << "A\ta => b.txt\n" << "2\t0\ta => b.txt\n"
                                                        << QStringList{"A|a => b.txt|(none)|2|0"};
        QTest::newRow("added file named with a brace arrow") << "A\tsrc/{a => b}.c\n" << "3\t0\tsrc/{a => b}.c\n"
                                                             << QStringList{"A|src/{a => b}.c|(none)|3|0"};
        // If the arrow were taken for a rename, the first numstat row would also count as b.txt,
        // and the two files' counts would get mixed up.
        QTest::newRow("arrow name beside the file its new side names")
            << "A\ta => b.txt\nM\tb.txt\n" << "2\t0\ta => b.txt\n5\t1\tb.txt\n"
            << QStringList{"A|a => b.txt|(none)|2|0", "M|b.txt|(none)|5|1"};
        // git quotes each side of a rename on its own when either name needs it, and then
        // prints no braces: these rows are its output verbatim.
        QTest::newRow("rename between names git quotes")
            << "R096\t\"dir/caf\\303\\251.c\"\t\"dir/caf\\303\\250.c\"\n"
            << "1\t0\t\"dir/caf\\303\\251.c\" => \"dir/caf\\303\\250.c\"\n"
            << QStringList{QStringLiteral("R|dir/caf\u00e8.c|dir/caf\u00e9.c|1|0")};
        QTest::newRow("rename to a name git quotes")
            << "R099\tsrc/a.c\t\"src/x y/\\303\\251.c\"\n" << "1\t0\tsrc/a.c => \"src/x y/\\303\\251.c\"\n"
            << QStringList{QStringLiteral("R|src/x y/\u00e9.c|src/a.c|1|0")};
        // Inside the quotes the tab is written as a backslash and a t, so it does not split the
        // field. It becomes a real tab only in the old path of the result.
        QTest::newRow("rename from a name git quotes")
            << "R090\t\"a\\tb.c\"\tab.c\n" << "2\t3\t\"a\\tb.c\" => ab.c\n"
            << QStringList{"R|ab.c|a\tb.c|2|3"};
        // Two arrows stand in the numstat row. Splitting at the first would give "p" as the old
        // name, so the arrow that belongs to the rename has to be told from the one inside the
        // name.
        QTest::newRow("rename from an arrow name to a quoted one")
            << "R100\tp => q.c\t\"t\\tac.c\"\n" << "0\t2\tp => q.c => \"t\\tac.c\"\n"
            << QStringList{"R|t\tac.c|p => q.c|0|2"};
        QTest::newRow("copy between names git quotes")
            << "C080\t\"\\303\\251.c\"\t\"\\303\\250.c\"\n" << "4\t0\t\"\\303\\251.c\" => \"\\303\\250.c\"\n"
            << QStringList{QStringLiteral("C|\u00e8.c|\u00e9.c|4|0")};
    }
    void build()
    {
        QFETCH(QString, nameStatus);
        QFETCH(QString, numstat);
        QFETCH(QStringList, files);
        QCOMPARE(dumpFiles(DiffRecap::build(nameStatus, numstat, QString())), files);
    }

    void expandRename_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("oldPath");
        QTest::addColumn<QString>("newPath");
        QTest::newRow("brace in the middle") << "src/{a.go => b.go}" << "src/a.go" << "src/b.go";
        // The old side is empty, which leaves "/x.c"; the slash at the start is dropped to give a
        // relative path.
        QTest::newRow("empty old side at the start") << "{ => lib}/x.c" << "x.c" << "lib/x.c";
        // Leaving out the new side gives "a//c", and the double slash has to shrink to one.
        QTest::newRow("empty new side in the middle") << "a/{b => }/c" << "a/b/c" << "a/c";
        QTest::newRow("plain form") << "old.txt => new.txt" << "old.txt" << "new.txt";
        QTest::newRow("no separator") << "same.txt" << "same.txt" << "same.txt";
        // Braces without an arrow between them are part of the name, so this is the plain form,
        // split at the arrow.
        QTest::newRow("brace without separator after it") << "a{b}c => d" << "a{b}c" << "d";
    }
    void expandRename()
    {
        QFETCH(QString, field);
        QFETCH(QString, oldPath);
        QFETCH(QString, newPath);
        const auto [o, n] = DiffRecap::expandRename(field);
        QCOMPARE(o, oldPath);
        QCOMPARE(n, newPath);
    }

    void unquotePath_data()
    {
        QTest::addColumn<QString>("quoted");
        QTest::addColumn<QString>("plain");
        QTest::newRow("octal bytes of one character") << "\"caf\\303\\251.txt\"" << QStringLiteral("caf\u00e9.txt");
        QTest::newRow("tab, backslash and quote escapes") << "\"a\\tb\\\\c\\\"d\"" << "a\tb\\c\"d";
        QTest::newRow("line feed and carriage return") << "\"x\\ny\\rz\"" << "x\ny\rz";
        // One character cannot be both the opening and the closing quote, so it is left as it is.
        QTest::newRow("single double quote unchanged") << "\"" << "\"";
        QTest::newRow("unquoted unchanged") << "plain\\303" << "plain\\303";
        // Once the quotes are removed the backslash is the last character, with nothing after it
        // to escape, and stays.
        QTest::newRow("trailing backslash kept") << "\"ab\\\"" << "ab\\";
        // An octal escape takes up to three digits: 101 is 65, the letter A, and the B after it is
        // plain text. The 7 is cut short by the x and gives byte 7.
        QTest::newRow("short octal ends at a non-digit") << "\"\\101B\\7x\"" << QStringLiteral("AB\u0007x");
        // Octal 501 is 321, and 321 - 256 = 65, the letter A.
        QTest::newRow("octal above 255 keeps the low byte") << "\"\\501\"" << "A";
        // Octal 377 is the byte 0xFF, which never occurs in UTF-8. It is replaced, and the z after
        // it survives.
        QTest::newRow("invalid UTF-8 becomes U+FFFD") << "\"\\377z\"" << QStringLiteral("\uFFFDz");
        QTest::newRow("empty quotes") << "\"\"" << "";
    }
    void unquotePath()
    {
        QFETCH(QString, quoted);
        QFETCH(QString, plain);
        QCOMPARE(DiffRecap::unquotePath(quoted), plain);
    }

    void category_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("category");
        QTest::newRow("tests folder") << "Tests/Unit/FooTests.java" << "tests";
        // The folder name only has to end in "tests", so "contests" counts as well. The same holds
        // for a file stem ending in "test", as in latest.go below.
        QTest::newRow("folder ending in tests") << "src/contests/score.py" << "tests";
        QTest::newRow("spec folder is not a tests folder") << "spec/models.rb" << "source";
        QTest::newRow("stem ending in test") << "src/latest.go" << "tests";
        QTest::newRow("dot test in the name") << "src/foo.test.ts" << "tests";
        // A test-like file name does not help a data file. A tests folder does: see the picture
        // under __tests__ further down.
        QTest::newRow("test-like name, data extension") << "test_data.csv" << "other";
        // The enclosing asset folder decides here, not the .json extension of the file.
        QTest::newRow("asset catalogue") << "Assets.xcassets/AppIcon.appiconset/Contents.json" << "resources";
        QTest::newRow("licence without extension") << "LICENSE" << "docs";
        QTest::newRow("readme") << "README" << "docs";
        QTest::newRow("changelog markdown") << "CHANGELOG.md" << "docs";
        QTest::newRow("makefile") << "Makefile" << "config";
        QTest::newRow("package manifest") << "Package.swift" << "config";
        QTest::newRow("workflow yaml") << ".github/workflows/ci.yml" << "config";
        // The dot at the start does not begin an extension, so the whole name is what gets
        // recognised.
        QTest::newRow("gitignore is its own stem") << "sub/.gitignore" << "config";
        QTest::newRow("no extension") << "script" << "other";
        QTest::newRow("source") << "core/Session.cpp" << "source";
        QTest::newRow("__tests__ folder") << "web/__tests__/a.png" << "tests";
        QTest::newRow("upper-case extension") << "IMG/LOGO.PNG" << "resources";
        // The folder TESTS still has to be recognised when the path also holds upper-case letters
        // outside ASCII.
        QTest::newRow("full lower-casing") << QStringLiteral("ТЕСТЫ/TESTS/x.bin") << "tests";
    }
    void category()
    {
        QFETCH(QString, path);
        QFETCH(QString, category);
        QCOMPARE(DiffRecap::toString(DiffRecap::categoryFor(path)), category);
        // Also checks the way back: the name must lead to the same category it was made from.
        QCOMPARE(DiffRecap::categoryFromString(category), DiffRecap::categoryFor(path));
    }

    void headline_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("commits");
        QTest::addColumn<QString>("headline");
        // The expected text uses a middle dot and the real minus sign U+2212, not a hyphen, so a
        // comparison with typed ASCII would fail.
        QTest::newRow("nothing") << 0 << 0 << QStringLiteral("0 files \u00b7 +0 \u22120 \u00b7 0 commits");
        QTest::newRow("one file, one commit") << 1 << 1 << QStringLiteral("1 file \u00b7 +4 \u22121 \u00b7 1 commit");
        // 4 + 8 gives 12 insertions and 1 + 2 gives 3 deletions. The picture has no counts and
        // adds nothing to the sums, but it is one of the 3 files.
        QTest::newRow("plurals") << 3 << 2 << QStringLiteral("3 files \u00b7 +12 \u22123 \u00b7 2 commits");
    }
    void headline()
    {
        QFETCH(int, files);
        QFETCH(int, commits);
        QFETCH(QString, headline);
        const QString nameStatus[] = {"M\ta.c\n", "M\tb.c\n", "M\tbin.png\n"};
        // All three numstat rows are passed even when fewer files are listed. A count without its
        // name-status line must not reach the sums, which is why the first row expects zeros.
        const QString numstat = QStringLiteral("4\t1\ta.c\n8\t2\tb.c\n-\t-\tbin.png\n");
        QString ns;
        for (int i = 0; i < files; ++i)
            ns += nameStatus[i];
        QString log;
        for (int i = 0; i < commits; ++i)
            log += QStringLiteral("abc%1 change %1\n\n").arg(i);
        const DiffRecap recap = DiffRecap::build(ns, numstat, log);
        QCOMPARE(recap.headline(), headline);
        QCOMPARE(recap.commits.size(), commits);
    }

    void breakdownFileMapAndTestsFlag()
    {
        const DiffRecap empty = DiffRecap::build({}, {}, {});
        QVERIFY(empty.breakdown().isEmpty() && empty.fileMap().isEmpty() && !empty.hasSourceWithoutTests());

        // The byte escapes are UTF-8 for the folders U+1F600 and U+E000. Three of the source files
        // have no numstat row on purpose.
        const DiffRecap recap = DiffRecap::build(
            "M\tsrc/z.c\nM\tREADME.md\nA\tB/x.c\nA\ta/y.c\nM\tlogo.png\nM\tsrc/a.c\nM\t\xf0\x9f\x98\x80/e.c\nM\t\xee\x80\x80/p.c\n",
            "5\t1\tsrc/z.c\n2\t0\tREADME.md\n1\t0\tB/x.c\n-\t-\tlogo.png\n3\t3\tsrc/a.c\n", {});
        // Source has six files, of which three have counts: 5 + 1 + 3 = 9 insertions and 1 + 0 + 3
        // = 4 deletions. Files without counts still raise the number of files, and categories
        // without files are left out.
        QList<DiffRecap::CategoryStat> expected{{Category::source, 6, 9, 4}, {Category::docs, 1, 2, 0},
                                                {Category::resources, 1, 0, 0}};
        QCOMPARE(recap.breakdown(), expected);
        QStringList order;
        // Each folder becomes one string with its files in order. Files at the top level come
        // under ".", and src/a.c has to precede src/z.c although the input names them the other
        // way round.
        for (const DiffRecap::DirectoryGroup &g : recap.fileMap()) {
            QStringList names;
            for (const DiffRecap::FileChange &f : g.files)
                names << f.path;
            order << g.directory + QLatin1Char(':') + names.join(QLatin1Char(','));
        }
        // Code-point order: "B" before "a", U+E000 before U+1F600 (UTF-16 would swap them).
        QCOMPARE(order, (QStringList{".:README.md,logo.png", "B:B/x.c", "a:a/y.c", "src:src/a.c,src/z.c",
                                     QStringLiteral("\ue000:\ue000/p.c"),
                                     QStringLiteral("\U0001F600:\U0001F600/e.c")}));
        QVERIFY(recap.hasSourceWithoutTests());
        // A single test file beside the source clears the flag, and so does having no source at
        // all, as the next check shows.
        QVERIFY(!DiffRecap::build("M\ta.c\nA\ttests/a_test.c\n", {}, {}).hasSourceWithoutTests());
        QVERIFY(!DiffRecap::build("A\ttests/a_test.c\n", {}, {}).hasSourceWithoutTests());
    }
};

QRVN_TEST(DiffRecapTest)
} // namespace TestFile_DiffRecapTest

#include "DiffRecapTest.moc"
