/*
 * Feeds made-up exit times to ShellRelaunchBackoff, so its delays are checked without waiting.
 */
#include "ShellRelaunchBackoff.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ShellRelaunchBackoffTest {
class ShellRelaunchBackoffTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fiveQuickExitsStop()
    {
        ShellRelaunchBackoff backoff;
        const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1000000);
        QList<std::optional<double>> delays;
        for (int i = 0; i < 5; ++i)
            delays << backoff.noteExit(t0.addMSecs(i * 500));
        // Exits 500 ms apart double the delay from 0.3 to 2.4; the fifth gets no delay at all.
        QCOMPARE(delays, (QList<std::optional<double>>{0.3, 0.6, 1.2, 2.4, std::nullopt}));
        QVERIFY(backoff.gaveUp());
        // Giving up lasts: even an exit an hour later gets no new delay.
        QCOMPARE(backoff.noteExit(t0.addSecs(3600)), std::nullopt);
    }

    void exitsFarApartKeepTheShortDelay()
    {
        ShellRelaunchBackoff backoff;
        QDateTime t = QDateTime::fromSecsSinceEpoch(1000000);
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(backoff.noteExit(t), std::optional<double>(0.3));
            // A gap of 11 s is long enough for the next exit to count as the first again.
            t = t.addSecs(11);
        }
        QVERIFY(!backoff.gaveUp());
    }

    void clockGoingBackCountsAsRecent()
    {
        ShellRelaunchBackoff backoff;
        const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1000000);
        backoff.noteExit(t0);
        // The gap is -60 s, yet the delay doubles as after a quick exit.
        QCOMPARE(backoff.noteExit(t0.addSecs(-60)), std::optional<double>(0.6));
    }
};

QRVN_TEST(ShellRelaunchBackoffTest)
} // namespace TestFile_ShellRelaunchBackoffTest

#include "ShellRelaunchBackoffTest.moc"
