#include "MergeProject.h"
#include "QRVNReviewShadow.h"
#include "ReviewStage.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QtTest>

namespace TestFile_ReviewShadowTest {
// The card's shadow and the pill's glow, painted by a sibling under the panel rather than
// by a graphics effect on the card; neither takes a click.
class ReviewShadowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { ReviewStage::setAutoMerge(false, 10); }

    // An open review casts black at half opacity, blurred 18 and 6 px down, around the
    // card; what lies in the shadow still takes its clicks; a closed review casts nothing.
    void cardShadow()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("shadow-card")));
        ReviewStage stage;
        QRVNDiffReviewPanel *panel = stage.panel;
        panel->present(project.worktree, project.branch, project.root, false, {});
        QVERIFY(!panel->graphicsEffect());
        QVERIFY(!panel->chrome()->graphicsEffect());
        QRVNReviewShadow *shadow = panel->shadow();
        QVERIFY(shadow);
        QCOMPARE(shadow->parentWidget(), &stage.host);
        QVERIFY(shadow->isVisible());
        QVERIFY(ReviewStage::shadowRightUnderPanel(panel, shadow));
        const QRVNReviewShadow::Shape shape = *shadow->shape();
        QCOMPARE(shape.rect, QRectF(panel->geometry()));
        QCOMPARE(shape.blur, 18.0);
        QCOMPARE(shape.radius, 8.0);
        QCOMPARE(shape.offset, QPointF(0, 6));
        QCOMPARE(shape.colour.rgb(), QColor(Qt::black).rgb());
        QVERIFY(std::abs(shape.colour.alphaF() - 0.5) < 0.01);

        const QPoint leftOfCard(panel->x() - 4, 300);
        QVERIFY(shadow->geometry().contains(leftOfCard));
        QCOMPARE(stage.host.childAt(leftOfCard), stage.below);

        const QImage picture = stage.host.grab().toImage();
        const int bottom = panel->geometry().bottom();
        QVERIFY2(picture.pixelColor(500, bottom + 3).red() < 220, "no shadow just under the card");
        QVERIFY(picture.pixelColor(500, bottom + 3).red() < picture.pixelColor(500, bottom + 20).red());
        QCOMPARE(picture.pixelColor(500, bottom + 50), QColor(Qt::white));
        QCOMPARE(picture.pixelColor(500, 5), QColor(Qt::white));

        // It follows the panel, and goes with it.
        panel->setGeometry(40, 60, 800, 500);
        QCOMPARE(shadow->shape()->rect, QRectF(40, 60, 800, 500));
        panel->closeClicked();
        QVERIFY(shadow->isHidden());
    }

    // A parked review glows in the accent around the pill only; clicks beside the pill,
    // in its glow, reach the view below.
    void pillGlow()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("shadow-pill")));
        ReviewStage stage;
        QRVNDiffReviewPanel *panel = stage.panel;
        panel->present(project.worktree, project.branch, project.root, true, {});
        QRVNReviewPill *pill = panel->pill();
        QTRY_VERIFY_WITH_TIMEOUT(!ReviewStage::entranceRunning(pill), 30000);
        QRVNReviewShadow *shadow = panel->shadow();
        QVERIFY(ReviewStage::shadowRightUnderPanel(panel, shadow));
        const QRect pillInHost = pill->geometry().translated(panel->pos());
        const QRVNReviewShadow::Shape shape = *shadow->shape();
        QCOMPARE(shape.rect, QRectF(pillInHost));
        QCOMPARE(shape.blur, 10.0);
        QCOMPARE(shape.offset, QPointF());
        QCOMPARE(shape.colour.rgb(), Theme::accent().rgb());
        QVERIFY(std::abs(shape.colour.alphaF() - QRVNReviewPill::restingGlow) < 0.01);
        QVERIFY(shadow->geometry().height() < 100);

        const QPoint abovePill(pillInHost.center().x(), pillInHost.top() - 3);
        QCOMPARE(stage.host.childAt(abovePill), stage.below);
        QCOMPARE(stage.host.childAt(pillInHost.center()), static_cast<QWidget *>(pill));

        const QImage picture = stage.host.grab().toImage();
        const QColor glow = picture.pixelColor(abovePill);
        QVERIFY2(glow.blue() < 235 && glow.red() > glow.blue() + 15, qPrintable(glow.name()));
        QCOMPARE(picture.pixelColor(pillInHost.center().x(), pillInHost.bottom() + 40), QColor(Qt::white));
    }

    // The blurred caster: solid well inside, about half at its edge, fading steadily to
    // nothing at the reach.
    void blurProfile()
    {
        const qreal blur = 18;
        const QImage image = QRVNReviewShadow::blurredShape(QSize(200, 120), 8, blur, Qt::black);
        const int reach = QRVNReviewShadow::reach(blur);
        QCOMPARE(image.size(), QSize(200 + 2 * reach, 120 + 2 * reach));
        const int middle = image.height() / 2;
        auto alpha = [&](int x) { return qAlpha(image.pixel(x, middle)) / 255.0; };
        QVERIFY2(alpha(image.width() / 2) > 0.97, qPrintable(QString::number(alpha(image.width() / 2))));
        QVERIFY2(std::abs(alpha(reach) - 0.5) < 0.1, qPrintable(QString::number(alpha(reach))));
        QVERIFY(alpha(0) < 0.03);
        for (int x = 1; x <= image.width() / 2; ++x)
            QVERIFY2(alpha(x) >= alpha(x - 1), qPrintable(QString::number(x)));
    }
};

QRVN_TEST(ReviewShadowTest)
} // namespace TestFile_ReviewShadowTest

#include "ReviewShadowTest.moc"
