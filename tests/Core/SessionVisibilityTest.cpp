/*
 * Checks which session becomes active after one is hidden or closed, how visible sessions are
 * ordered by worktree, and which sessions may be dismissed. The data-driven tests turn a pattern
 * string into real sessions through Window, pass their raw pointers to a SessionVisibility
 * function and compare the indices it returns. Those indices count hidden sessions too, and -1
 * means that no visible session is left.
 */
#include "Agent/Providers/ShellProvider.h"
#include "Session.h"
#include "SessionVisibility.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionVisibilityTest {
namespace {
// One character per session: 'v' visible, 'h' hidden; worktrees by index when given.
struct Window
{
    // Owns the sessions that the raw pointers in `sessions` refer to, so a Window must outlive
    // each use of that list.
    std::vector<std::unique_ptr<Session>> owned;
    QList<Session *> sessions;

    explicit Window(const QString &pattern, const QStringList &worktrees = {})
    {
        auto shell = std::make_shared<ShellProvider>();
        for (qsizetype i = 0; i < pattern.size(); ++i) {
            std::optional<QString> worktree;
            // A missing or empty entry leaves the worktree unset, so the list may be shorter than
            // the pattern.
            if (i < worktrees.size() && !worktrees[i].isEmpty())
                worktree = worktrees[i];
            owned.push_back(std::make_unique<Session>(QString::number(i), worktree, shell));
            if (pattern[i] == QLatin1Char('h'))
                owned.back()->setDismissedAt(QDateTime::currentDateTimeUtc());
            // The pointer stays valid when `owned` grows, because the vector moves only the
            // unique_ptrs, not the sessions.
            sessions.append(owned.back().get());
        }
    }
};
}

class SessionVisibilityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void groupedVisibleOrder_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("worktrees");
        QTest::addColumn<QList<qsizetype>>("order");
        // Index 2 is hidden and drops out. W1 keeps 0 and 5, the sessions without a worktree 1 and
        // 4, W2 keeps 3; groups follow their first visible member.
        QTest::newRow("grouped by worktree") << "vvhvvv" << QStringList{"W1", "", "W1", "W2", "", "W1"}
                                             << QList<qsizetype>{0, 5, 1, 4, 3};
        QTest::newRow("a worktree named main joins the project folder")
            << "vvv" << QStringList{"", "W", "main"} << QList<qsizetype>{0, 2, 1};
        QTest::newRow("group starts at its first visible member")
            << "hvv" << QStringList{"W", "", "W"} << QList<qsizetype>{1, 2};
        QTest::newRow("nothing visible") << "hh" << QStringList{} << QList<qsizetype>{};
    }

    void groupedVisibleOrder()
    {
        QFETCH(QString, pattern);
        QFETCH(QStringList, worktrees);
        QFETCH(QList<qsizetype>, order);
        Window w(pattern, worktrees);
        QCOMPARE(SessionVisibility::groupedVisibleOrder(w.sessions), order);
    }

    void activeAfterDismissing_data()
    {
        QTest::addColumn<QString>("pattern"); // after the hide
        QTest::addColumn<int>("dismissed");
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("expected");
        // Index 2 is dismissed while 1 is active, so 1 comes back unchanged although the pattern
        // hides it too.
        QTest::newRow("not the active one") << "vhh" << 2 << 1 << 1;
        QTest::newRow("next to the right") << "vhv" << 1 << 1 << 2;
        QTest::newRow("last one: nearest to the left") << "vvhh" << 2 << 2 << 1;
        // From 2 the search passes hidden 3 and stops at 4; visible 0 is just as near, but the
        // right side goes first.
        QTest::newRow("skips hidden ones") << "vhhhv" << 2 << 2 << 4;
        QTest::newRow("none left") << "hh" << 0 << 0 << -1;
    }

    void activeAfterDismissing()
    {
        QFETCH(QString, pattern);
        QFETCH(int, dismissed);
        QFETCH(int, active);
        QFETCH(int, expected);
        Window w(pattern);
        QCOMPARE(SessionVisibility::activeIndexAfterDismissing(dismissed, active, w.sessions), qsizetype(expected));
    }

    void activeAfterRemoving_data()
    {
        QTest::addColumn<QString>("pattern"); // after the removal
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("expected");
        // [visible, hidden, ACTIVE, hidden, visible] with index 2 closed.
        QTest::newRow("follower at the removed index is hidden") << "vhhv" << 2 << 3;
        QTest::newRow("follower takes the place") << "vvv" << 1 << 1;
        // Three sessions remain, so the removed index 3 is past the end and the search turns left
        // to 2.
        QTest::newRow("removed the last") << "vhv" << 3 << 2;
        QTest::newRow("only hidden left") << "hh" << 0 << -1;
        QTest::newRow("empty") << "" << 0 << -1;
    }

    void activeAfterRemoving()
    {
        QFETCH(QString, pattern);
        QFETCH(int, removed);
        QFETCH(int, expected);
        Window w(pattern);
        QCOMPARE(SessionVisibility::activeIndexAfterRemoving(removed, w.sessions), qsizetype(expected));
    }

    void canDismissOnlyVisibleSessions()
    {
        Window w("vh");
        QVERIFY(SessionVisibility::canDismiss(*w.sessions[0]));
        QVERIFY(!SessionVisibility::canDismiss(*w.sessions[1]));
    }
};

QRVN_TEST(SessionVisibilityTest)
} // namespace TestFile_SessionVisibilityTest

#include "SessionVisibilityTest.moc"
