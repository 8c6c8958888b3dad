/*
 * Checks who receives a click on a ClickableRow: its target's action, a handler among its
 * ancestors, or nobody. The routing test is table-driven: a data row picks the state of the
 * target, the action, the panel above and the button, then one press and release on a shown row is
 * compared with the lists both possible receivers keep. Two more tests cover an action that
 * deletes its own row and a request stored in a QAction's data.
 */
#include "ClickableRow.h"
#include "TestRegistry.h"
#include "Theme.h"
#include "WorktreeRemovalRequest.h"

#include <QAction>
#include <QtTest>

namespace TestFile_ClickableRowTest {
namespace {
// A panel that takes the clicks of rows whose target is gone.
class HandlerPanel : public QWidget, public ClickableRow::Handler
{
public:
    QList<ClickableRow *> clicks;
    void clickableRowClicked(ClickableRow *sender) override { clicks << sender; }
};

// Being a separate QObject, it can be destroyed while the row that points to it lives on.
class Target : public QObject
{
public:
    QList<ClickableRow *> clicks;
};
}

class ClickableRowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void clickRouting_data()
    {
        QTest::addColumn<QString>("target"); // "alive", "released" or "none"
        QTest::addColumn<bool>("withAction");
        QTest::addColumn<bool>("handlerAbove");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("receiver");
        const int left = Qt::LeftButton;
        QTest::newRow("target takes the click") << "alive" << true << true << left << "target";
        // A live target without an action still counts as a target, so the click must not go on to
        // the handler above.
        QTest::newRow("no action: highlight only") << "alive" << false << true << left << "nobody";
        QTest::newRow("released target: the nearest handler above") << "released" << true << true << left << "handler";
        QTest::newRow("released target, no handler: nowhere") << "released" << true << false << left << "nobody";
        QTest::newRow("no target: the nearest handler above") << "none" << true << true << left << "handler";
        QTest::newRow("right button sends nothing") << "alive" << true << true << int(Qt::RightButton) << "nobody";
    }
    void clickRouting()
    {
        QFETCH(QString, target);
        QFETCH(bool, withAction);
        QFETCH(bool, handlerAbove);
        QFETCH(int, button);
        QFETCH(QString, receiver);
        HandlerPanel handlerPanel;
        QWidget plainPanel;
        // Both panels exist in each case, but only the chosen one is an ancestor of the row. With
        // the plain panel, the handler's list must stay empty.
        QWidget *panel = handlerAbove ? static_cast<QWidget *>(&handlerPanel) : &plainPanel;
        auto *middle = new QWidget(panel); // the handler need not be the row's parent
        auto owner = std::make_unique<Target>();
        Target *targetObject = target == QLatin1String("none") ? nullptr : owner.get();
        ClickableRow::Action action;
        // With target "none" the lambda holds a null pointer, so the row must not run it.
        if (withAction)
            action = [targetObject](ClickableRow *sender) { targetObject->clicks << sender; };
        auto *row = new ClickableRow(targetObject, action, middle);
        row->setGeometry(0, 0, 200, 28);
        middle->resize(200, 28);
        panel->resize(200, 28);
        panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(panel));
        // The address is taken while the owner is alive; it is read further down only if the owner
        // still exists.
        QList<ClickableRow *> *targetClicks = &owner->clicks;
        QList<ClickableRow *> seenByTarget;
        if (target == QLatin1String("released"))
            owner.reset();

        QTest::mousePress(row, Qt::MouseButton(button), {}, QPoint(10, 10));
        // The highlight follows the left button alone, whether or not the click will reach anyone.
        QCOMPARE(row->background() == Theme::surface3(), button == Qt::LeftButton);
        QTest::mouseRelease(row, Qt::MouseButton(button), {}, QPoint(10, 10));
        if (button == Qt::LeftButton)
            QCOMPARE(row->background(), QColor(Qt::transparent));
        if (owner)
            seenByTarget = *targetClicks;
        // Comparing whole lists checks the count as well as the sender: a click delivered twice
        // fails here.
        QCOMPARE(seenByTarget, receiver == QLatin1String("target") ? QList<ClickableRow *>{row} : QList<ClickableRow *>{});
        QCOMPARE(handlerPanel.clicks,
                 receiver == QLatin1String("handler") ? QList<ClickableRow *>{row} : QList<ClickableRow *>{});
    }

    // Lists rebuild their rows from a click; the row must not touch itself afterwards.
    void actionMayDeleteTheRow()
    {
        QWidget panel;
        QPointer<ClickableRow> row;
        // The panel serves as target and parent. Deleting the row takes it out of the panel's
        // children, so the panel does not delete it again.
        row = new ClickableRow(&panel, [](ClickableRow *sender) { delete sender; }, &panel);
        row->setGeometry(0, 0, 100, 20);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5));
        // QPointer turns null when its object is destroyed, which proves the action ran.
        QVERIFY(row.isNull());
    }

    // The removal request travels in a menu item's data and comes back whole.
    void removalRequestInActionData_data()
    {
        QTest::addColumn<std::optional<QString>>("branch");
        QTest::newRow("with a branch") << std::optional<QString>(QStringLiteral("feature/x"));
        // An empty optional differs from one holding an empty string, so the comparison below also
        // proves that "no branch" survives the trip.
        QTest::newRow("detached, no branch") << std::optional<QString>();
    }
    void removalRequestInActionData()
    {
        QFETCH(std::optional<QString>, branch);
        const WorktreeRemovalRequest request{QStringLiteral("/r/.worktrees/x"), QStringLiteral("/r"), branch};
        QAction item;
        item.setData(QVariant::fromValue(request));
        QVERIFY(item.data().canConvert<WorktreeRemovalRequest>());
        QCOMPARE(item.data().value<WorktreeRemovalRequest>(), request);
    }
};

QRVN_TEST(ClickableRowTest)
} // namespace TestFile_ClickableRowTest

#include "ClickableRowTest.moc"
