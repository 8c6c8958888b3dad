/*
 * Checks how SessionNamer::next settles on a tab name: a free name from the priority list first,
 * then a free built-in name chosen by a pick callback, and last a numbered "session-N" name. The
 * two fixed pickers make the middle step predictable, one returning the first candidate and the
 * other refusing to choose. Each test passes its own set of taken names, so nothing is shared
 * between them.
 */
#include "AppSettings.h"
#include "SessionNamer.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionNamerTest {
namespace {
std::optional<QString> first(const QStringList &names)
{
    return names.isEmpty() ? std::nullopt : std::optional<QString>(names.first());
}
std::optional<QString> none(const QStringList &)
{
    return std::nullopt;
}
}

class SessionNamerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void builtInNames()
    {
        const QStringList &names = SessionNamer::bylinaNames();
        QCOMPARE(names.size(), 24);
        QCOMPARE(names.first(), QString("Ilya"));
        QCOMPARE(names.at(8), QString("Yaga"));
        QCOMPARE(names.last(), QString("Zabava"));
        // A set drops duplicates, so a size that is still 24 proves that no name occurs twice.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 24);
    }

    void firstFiveTabsTakeThePreferredNames()
    {
        QSet<QString> taken;
        QStringList given;
        for (int i = 0; i < 5; ++i) {
            const QString name = SessionNamer::next(taken, i + 1, AppSettings::defaultSessionNames(), first);
            given << name;
            // Without this the next round would be offered the same name again.
            taken << name;
        }
        QCOMPARE(given, QStringList({"Yaga", "Finist", "Sadko", "Koschei", "Gorynych"}));
        // With the five preferred names gone, the pick gets the remaining built-in names in list
        // order, and Ilya heads that list.
        QCOMPARE(SessionNamer::next(taken, 6, AppSettings::defaultSessionNames(), first), QString("Ilya"));
    }

    void names_data()
    {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QStringList>("priority");
        QTest::addColumn<bool>("pickNone");
        QTest::addColumn<QString>("expected");
        QTest::newRow("renamed Yaga is free again") << QStringList{"Finist"} << QStringList{"Yaga", "Finist"} << false
                                                    << "Yaga";
        QTest::newRow("taken preferred name skipped") << QStringList{"Yaga"} << QStringList{"Yaga", "Finist"} << false
                                                      << "Finist";
        // The taken "yaga" must not block "Yaga": upper and lower case count as different.
        QTest::newRow("exact comparison") << QStringList{"yaga"} << QStringList{"Yaga"} << false << "Yaga";
        QTest::newRow("all taken") << SessionNamer::bylinaNames() << QStringList{"Ilya"} << false << "session-31";
        QTest::newRow("pick gives none") << QStringList{} << QStringList{} << true << "session-31";
        // A tab closed after the 24th: the count names a tab that is still open.
        QTest::newRow("numbered name in use")
            << SessionNamer::bylinaNames() + QStringList{"session-31"} << QStringList{} << false << "session-32";
        // Counting starts at 31; 31 and 32 are in use, so 33 is given although 34 is taken as
        // well.
        QTest::newRow("next numbered names in use too")
            << QStringList{"session-31", "session-32", "session-34"} << QStringList{} << true << "session-33";
    }

    void names()
    {
        QFETCH(QStringList, taken);
        QFETCH(QStringList, priority);
        QFETCH(bool, pickNone);
        QFETCH(QString, expected);
        const QSet<QString> set(taken.begin(), taken.end());
        QCOMPARE(SessionNamer::next(set, 31, priority, pickNone ? SessionNamer::RandomPick(none) : first), expected);
    }

    // The random pick chooses among the free built-in names only.
    void randomPickSeesOnlyFreeNames()
    {
        QSet<QString> taken{"Ilya", "Zabava"};
        QStringList offered;
        // The pick records its candidates and then refuses, and the name that comes back is
        // ignored. Of 24 built-in names two are taken, which leaves 22 on offer.
        SessionNamer::next(taken, 3, {}, [&](const QStringList &c) {
            offered = c;
            return std::optional<QString>();
        });
        QCOMPARE(offered.size(), 22);
        QVERIFY(!offered.contains("Ilya"));
        QCOMPARE(offered.first(), QString("Dobrynya"));
        for (int i = 0; i < 50; ++i) {
            // With no pick given, the default one runs. The taken set stays the same, so each of
            // the 50 draws must fall within the 22 names recorded above.
            const QString name = SessionNamer::next(taken, 3, {});
            QVERIFY(offered.contains(name));
        }
    }
};

QRVN_TEST(SessionNamerTest)
} // namespace TestFile_SessionNamerTest

#include "SessionNamerTest.moc"
