#include "MergeProject.h"
#include "ReviewStage.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QtTest>

namespace TestFile_ReviewPillTest {
namespace {

bool near(const QColor &a, const QColor &b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// The parked review's pill: its entrance when it appears, and its label drawn in two
// weights.
class ReviewPillTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The entrance plays when the pill appears (a new review, "Read First"), and not when
    // a shown pill is only laid out again; it ends at the resting state.
    void entranceOnlyWhenItAppears()
    {
        ReviewStage::setAutoMerge(false, 10);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("pill-entrance")));
        ReviewStage stage;
        QRVNDiffReviewPanel *panel = stage.panel;
        panel->present(project.worktree, project.branch, project.root, true, {});
        QRVNReviewPill *pill = panel->pill();

        QPropertyAnimation *fade = ReviewStage::animation(pill, "pillFade");
        QPropertyAnimation *pop = ReviewStage::animation(pill, "pillPop");
        QPropertyAnimation *pulse = ReviewStage::animation(pill, "pillPulse");
        QVERIFY(fade && pop && pulse);
        for (QPropertyAnimation *a : {fade, pop, pulse})
            QCOMPARE(a->state(), QAbstractAnimation::Running);
        QCOMPARE(fade->propertyName(), QByteArray("fade"));
        QCOMPARE(fade->startValue().toDouble(), 0.0);
        QCOMPARE(fade->endValue().toDouble(), 1.0);
        QCOMPARE(fade->duration(), 180);
        QCOMPARE(pop->propertyName(), QByteArray("pop"));
        QCOMPARE(pop->startValue().toDouble(), 0.86);
        QCOMPARE(pop->endValue().toDouble(), 1.0);
        QCOMPARE(pop->duration(), 260);
        QVERIFY(pop->easingCurve().valueForProgress(0.5) > 0.5); // eases out
        QCOMPARE(pulse->propertyName(), QByteArray("glow"));
        QCOMPARE(pulse->duration(), 2400);
        QList<double> keys;
        for (const QVariantAnimation::KeyValue &key : pulse->keyValues())
            keys << key.first << key.second.toDouble();
        QCOMPARE(keys, (QList<double>{0, 0.95, 0.2, 0.3, 0.4, 0.8, 0.6, 0.3, 0.8, 0.62, 1, 0.45}));

        QTRY_VERIFY_WITH_TIMEOUT(!ReviewStage::entranceRunning(pill), 30000);
        QCOMPARE(pill->fade(), 1.0);
        QCOMPARE(pill->pop(), 1.0);
        QCOMPARE(pill->glow(), QRVNReviewPill::restingGlow);

        // The recap's headline and a resize lay the shown pill out again: no new entrance.
        QTRY_VERIFY_WITH_TIMEOUT(!pill->text().contains(QStringLiteral("reading the branch")), 60000);
        panel->resize(800, 600);
        QVERIFY(!ReviewStage::entranceRunning(pill));

        panel->pillClicked();
        QVERIFY(!ReviewStage::entranceRunning(pill));
        panel->laterClicked();
        QCOMPARE(fade->state(), QAbstractAnimation::Running);
        QCOMPARE(pulse->state(), QAbstractAnimation::Running);
    }

    // The countdown suffix is heavy and the rest semibold, both 12 px; the pill is as wide
    // as the two runs plus 24 and is painted in the accent with the branch's border.
    void twoWeights()
    {
        ReviewStage::setAutoMerge(true, 7);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("pill-fonts")));
        ReviewStage stage(QSize(1400, 700));
        QRVNDiffReviewPanel *panel = stage.panel;
        panel->setWindowActiveForTesting([] { return false; }); // the countdown holds at 7
        panel->present(project.worktree, project.branch, project.root, true, {});
        QRVNReviewPill *pill = panel->pill();
        QCOMPARE(pill->label(), QRVNDiffReviewPanel::pillLabel(project.branch, QStringLiteral("main"), std::nullopt,
                                                               std::nullopt));
        QCOMPARE(pill->suffix(), QRVNDiffReviewPanel::countdownSuffix(7));
        QCOMPARE(pill->text(), pill->label() + pill->suffix());
        QCOMPARE(pill->labelFont().weight(), QFont::DemiBold);
        QCOMPARE(pill->suffixFont().weight(), QFont::ExtraBold);
        QCOMPARE(pill->labelFont().pixelSize(), 12);
        QCOMPARE(pill->suffixFont().pixelSize(), 12);
        QVERIFY(pill->textWidth() > QFontMetrics(pill->labelFont()).horizontalAdvance(pill->label()));
        QCOMPARE(pill->width(), pill->textWidth() + 24);

        panel->pillClicked();
        QVERIFY(pill->suffix().isEmpty());

        panel->laterClicked();
        QTRY_VERIFY_WITH_TIMEOUT(!ReviewStage::entranceRunning(pill), 30000);
        const QImage picture = pill->grab().toImage();
        QVERIFY(near(picture.pixelColor(pill->width() / 2, 0), Theme::branchColor(project.branch)));
        QVERIFY(near(picture.pixelColor(5, pill->height() / 2), Theme::accent()));
        bool lettering = false;
        for (int x = 12; x < pill->width() - 12 && !lettering; ++x)
            lettering = near(picture.pixelColor(x, pill->height() / 2), Theme::bg(), 40);
        QVERIFY(lettering);
    }

    // The "&" of "Review & Merge" and "Merge & Delete" is text: it shows, and no Alt key
    // merges or opens the review.
    void ampersandsAreText()
    {
        ReviewStage::setAutoMerge(true, 7);
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("pill-ampersand")));
        ReviewStage stage;
        QRVNDiffReviewPanel *panel = stage.panel;
        panel->present(project.worktree, project.branch, project.root, true, {});
        QVERIFY(panel->pill()->text().contains(QStringLiteral(" & ")));
        QVERIFY(panel->pill()->shortcut().isEmpty());
        const QString title = panel->mergeDeleteButton()->text();
        QVERIFY(QKeySequence::mnemonic(title).isEmpty());
        QCOMPARE(QString(title).replace(QStringLiteral("&&"), QStringLiteral("&")),
                 QStringLiteral("Merge & Delete Worktree + Branch"));
    }
};

QRVN_TEST(ReviewPillTest)
} // namespace TestFile_ReviewPillTest

#include "ReviewPillTest.moc"
