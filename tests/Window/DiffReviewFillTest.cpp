#include "MergeProject.h"
#include "Platform/UserDefaults.h"
#include "QRVNDiffReviewPanel.h"
#include "ReviewAnswers.h"
#include "TestRegistry.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <QtTest>

namespace TestFile_DiffReviewFillTest {
namespace {

// A worker branch too large for its diff and recap to reach the views in one step: one
// file of about 3 MB and 600 small files in six folders.
bool makeLargeBranch(MergeProject &project, const QString &name)
{
    if (!project.make(name))
        return false;
    QByteArray big;
    for (int line = 0; line < 40000; ++line)
        big += "line " + QByteArray::number(line) + ' ' + QByteArray(64, 'x') + '\n';
    if (!GitRepoFixture::writeFile(project.worktree + "/big.txt", big))
        return false;
    for (int i = 0; i < 600; ++i) {
        const QString path = project.worktree + QStringLiteral("/src/m%1/file%2.cpp").arg(i % 6).arg(i);
        if (!GitRepoFixture::writeFile(path, "int f" + QByteArray::number(i) + "();\n"))
            return false;
    }
    return GitRepoFixture::commitAll(project.worktree, QStringLiteral("a large change"));
}

struct Stage
{
    QWidget host;
    QRVNDiffReviewPanel *panel = nullptr;

    Stage()
    {
        host.resize(1000, 700);
        panel = new QRVNDiffReviewPanel(&host);
        panel->setGeometry(24, 40, 952, 600);
        panel->setWindowActiveForTesting([] { return true; });
        host.show();
    }
    QPlainTextEdit *diffView() const { return panel->findChild<QPlainTextEdit *>(); }
    QTextEdit *recapView() const { return panel->findChild<QTextEdit *>(); }
    bool diffBegun() const { return panel->diffText() != QStringLiteral("Loading diff…"); }
};

QString expectedDiff(const MergeProject &project)
{
    return WorktreeManager().reviewDiff(project.worktree, QStringLiteral("main")).text;
}

QString expectedRecap(const MergeProject &project)
{
    const WorktreeManager::RecapInputs inputs = WorktreeManager().recapInputs(project.worktree, QStringLiteral("main"));
    QTextDocument document;
    QTextCursor cursor(&document);
    QRVNDiffReviewPanel::renderRecap(DiffRecap::build(inputs.nameStatus, inputs.numstat, inputs.log), cursor);
    return document.toPlainText();
}

// Lets whatever is still queued run: steps of a fill that should have stopped would land.
void settle()
{
    QTest::qWait(300);
}

} // namespace

class DiffReviewFillTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        UserDefaults::standard().setValue(QStringLiteral("quorvane.merge.autoConfirm"), false);
    }

    // The whole diff and recap of a large branch reach the views, the diff view still at its
    // top, and the recap's height stops at its cap.
    void largeBranchArrivesWhole()
    {
        MergeProject project;
        QVERIFY(makeLargeBranch(project, QStringLiteral("whole")));
        Stage stage;
        stage.panel->present(project.worktree, project.branch, project.root, false, {});
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun() && !stage.panel->isFilling(), 120000);

        const QString diff = expectedDiff(project);
        QVERIFY(diff.size() > 3000000);
        QCOMPARE(stage.panel->diffText().size(), diff.size());
        QVERIFY(stage.panel->diffText() == diff);
        QCOMPARE(stage.diffView()->verticalScrollBar()->value(), 0);
        QCOMPARE(stage.diffView()->textCursor().position(), 0);

        const QString recap = expectedRecap(project);
        QVERIFY(recap.contains(QStringLiteral("file599.cpp")));
        QCOMPARE(stage.panel->recapText(), recap);
        QCOMPARE(stage.recapView()->height(), 200);
    }

    // A short recap's height is its whole text's, within the bounds.
    void shortRecapHeight()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("short")));
        Stage stage;
        stage.panel->present(project.worktree, project.branch, project.root, false, {});
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun() && !stage.panel->isFilling(), 60000);
        QTextDocument *document = stage.recapView()->document();
        const int whole = int(std::ceil(document->size().height())) + 12;
        QVERIFY(whole > 40 && whole < 200);
        QCOMPARE(stage.recapView()->height(), whole);
    }

    // A review replaced while its large diff is still being written: nothing of it lands in
    // the newer review.
    void replacedReviewStopsFilling()
    {
        MergeProject large, small;
        QVERIFY(makeLargeBranch(large, QStringLiteral("replaced")));
        QVERIFY(small.make(QStringLiteral("replacing")));
        Stage stage;
        ReviewAnswers first, second;
        stage.panel->present(large.worktree, large.branch, large.root, true, first.completion());
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun(), 120000);
        stage.panel->present(small.worktree, small.branch, small.root, false, second.completion());
        QCOMPARE(first.got, QList<ReviewOutcome>{ReviewOutcome::declined()});
        QCOMPARE(stage.panel->diffText(), QStringLiteral("Loading diff…"));
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun() && !stage.panel->isFilling(), 60000);
        settle();
        QCOMPARE(stage.panel->diffText(), expectedDiff(small));
        QCOMPARE(stage.panel->recapText(), expectedRecap(small));
        QVERIFY(second.got.isEmpty());
    }

    // Text put into the diff view by another path while a diff is written there is kept:
    // the rest of the diff is not appended to it.
    void textSetElsewhereEndsFilling()
    {
        MergeProject project;
        QVERIFY(makeLargeBranch(project, QStringLiteral("elsewhere")));
        Stage stage;
        stage.panel->present(project.worktree, project.branch, project.root, false, {});
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun(), 120000);
        stage.diffView()->setPlainText(QStringLiteral("another diff"));
        QTRY_VERIFY_WITH_TIMEOUT(!stage.panel->isFilling(), 60000);
        settle();
        QCOMPARE(stage.panel->diffText(), QStringLiteral("another diff"));
    }

    // Closing, Esc or a merge while the diff is written: a hidden review stops filling at
    // once; a parked one goes on to the end.
    void actionsWhileFilling_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("agentProposed");
        QTest::addColumn<bool>("hides");
        QTest::newRow("close") << "close" << false << true;
        QTest::newRow("Esc on an owner's review") << "esc" << false << true;
        QTest::newRow("Esc on a crown's review parks") << "esc" << true << false;
        QTest::newRow("merge") << "merge" << false << true;
    }
    void actionsWhileFilling()
    {
        QFETCH(QString, action);
        QFETCH(bool, agentProposed);
        QFETCH(bool, hides);
        MergeProject project;
        QVERIFY(makeLargeBranch(project, QStringLiteral("actions")));
        Stage stage;
        ReviewAnswers answers;
        stage.panel->present(project.worktree, project.branch, project.root, agentProposed, answers.completion());
        if (agentProposed)
            stage.panel->pillClicked();
        QTRY_VERIFY_WITH_TIMEOUT(stage.diffBegun(), 120000);

        if (action == QLatin1String("close"))
            stage.panel->closeClicked();
        else if (action == QLatin1String("esc"))
            QTest::keyClick(&stage.host, Qt::Key_Escape);
        else
            stage.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        QTRY_COMPARE_WITH_TIMEOUT(stage.panel->isHidden(), hides, 60000);

        if (hides) {
            QVERIFY(!stage.panel->isFilling());
            const QString shown = stage.panel->diffText();
            settle();
            QCOMPARE(stage.panel->diffText(), shown);
            QCOMPARE(answers.got.size(), 1);
            QCOMPARE(answers.got[0].kind, action == QLatin1String("merge") ? ReviewOutcome::Kind::merged
                                                                           : ReviewOutcome::Kind::declined);
        } else {
            QCOMPARE(stage.panel->presentation(), QRVNDiffReviewPanel::Presentation::minimized);
            QTRY_VERIFY_WITH_TIMEOUT(!stage.panel->isFilling(), 120000);
            QVERIFY(stage.panel->diffText() == expectedDiff(project));
            QVERIFY(answers.got.isEmpty());
        }
    }

    // The recap written a few entries at a time is the recap written at once, run for run.
    void recapWrittenInParts_data()
    {
        QTest::addColumn<int>("entries");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("three at a time") << 3;
        QTest::newRow("all at once") << 1000;
    }
    void recapWrittenInParts()
    {
        QFETCH(int, entries);
        const DiffRecap recap = DiffRecap::build(
            QStringLiteral("M\tsrc/a.cpp\nA\tsrc/b.cpp\nR090\tsrc/old.cpp\tlib/new.cpp\nM\tres/icon.png\nA\tdocs/x.md\n"),
            QStringLiteral("5\t2\tsrc/a.cpp\n1\t0\tsrc/b.cpp\n2\t1\t{src => lib}/new.cpp\n-\t-\tres/icon.png\n"
                           "3\t0\tdocs/x.md\n"),
            QStringLiteral("abc1234 first\ndef5678 second\n0123abc\n"));
        QTextDocument whole;
        QTextCursor wholeCursor(&whole);
        QRVNDiffReviewPanel::renderRecap(recap, wholeCursor);

        QTextDocument parts;
        QTextCursor partsCursor(&parts);
        const QRVNDiffReviewPanel::RecapWriter write = QRVNDiffReviewPanel::recapWriter(recap);
        int calls = 1;
        while (!write(partsCursor, entries))
            ++calls;
        QCOMPARE(parts.toHtml(), whole.toHtml());
        // Five files and three commits: fewer per call than that really makes parts.
        QCOMPARE(calls > 1, entries < 8);
    }
};

QRVN_TEST(DiffReviewFillTest)
} // namespace TestFile_DiffReviewFillTest

#include "DiffReviewFillTest.moc"
