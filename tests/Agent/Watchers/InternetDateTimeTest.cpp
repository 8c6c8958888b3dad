/*
 * Checks how InternetDateTime reads date-time text with a zone, as a table of texts and expected
 * instants. Each row is run through the reader that demands a fraction of a second, the one that
 * demands none, and read(), which takes either form. No row expects a value from both strict
 * readers, and an empty optional means the text is refused.
 */
#include "Agent/Watchers/InternetDateTime.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_InternetDateTimeTest {

namespace {
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}
}

class InternetDateTimeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void forms_data()
    {
        using T = std::optional<QDateTime>;
        QTest::addColumn<QString>("text");
        QTest::addColumn<T>("withFraction");
        QTest::addColumn<T>("withoutFraction");
        const T none;
        const QDateTime base = utc(2025, 5, 1, 10, 20, 30);
        QTest::newRow("milliseconds, Z") << "2025-05-01T10:20:30.123Z" << T(base.addMSecs(123)) << none;
        // The digits are a decimal fraction, not a count of milliseconds: .5 is 500 ms.
        QTest::newRow("one digit of fraction") << "2025-05-01T10:20:30.5Z" << T(base.addMSecs(500)) << none;
        QTest::newRow("microseconds kept to the millisecond") << "2025-09-01T10:20:30.123456Z"
                                                              << T(utc(2025, 9, 1, 10, 20, 30, 123)) << none;
        QTest::newRow("no fraction, Z") << "2025-05-01T10:20:30Z" << none << T(base);
        // A positive offset is subtracted to reach UTC: 12:20:30 less two hours is 10:20:30.
        QTest::newRow("positive offset") << "2025-09-01T12:20:30+02:00" << none << T(utc(2025, 9, 1, 10, 20, 30));
        // A negative offset is added: 01:30 plus 2:30 is 04:00 UTC, with the 250 ms kept.
        QTest::newRow("negative offset across midnight") << "2025-01-01T01:30:00.250-02:30" << T(utc(2025, 1, 1, 4, 0, 0, 250))
                                                         << none;
        QTest::newRow("offset without colon") << "2025-05-01T10:20:30+0200" << none << none;
        QTest::newRow("no zone") << "2025-05-01T10:20:30" << none << none;
        QTest::newRow("space for T") << "2025-05-01 10:20:30Z" << none << none;
        QTest::newRow("lower-case z") << "2025-05-01T10:20:30z" << none << none;
        QTest::newRow("dot without digits") << "2025-05-01T10:20:30.Z" << none << none;
        QTest::newRow("February 30th") << "2025-02-30T10:20:30Z" << none << none;
        // Refused, not carried over to midnight of the next day.
        QTest::newRow("hour 24") << "2025-05-01T24:00:00Z" << none << none;
        QTest::newRow("trailing text") << "2025-05-01T10:20:30Z trailing" << none << none;
        QTest::newRow("date only") << "2025-05-01" << none << none;
        QTest::newRow("empty") << "" << none << none;
        // U+0663 is the Arabic-Indic digit three, which a Unicode-aware digit test would accept;
        // only ASCII digits may pass.
        QTest::newRow("digits elsewhere") << QString::fromUtf8("2025-05-01T10:20:3\u0663Z") << none << none;
    }
    void forms()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QDateTime>, withFraction);
        QFETCH(std::optional<QDateTime>, withoutFraction);
        // QDateTime compares instants, so the expected UTC values match whatever zone the result
        // is held in.
        QCOMPARE(InternetDateTime::readWithFraction(text), withFraction);
        QCOMPARE(InternetDateTime::readWithoutFraction(text), withoutFraction);
        // When both expectations are empty this compares with an empty optional, so read() must
        // refuse what both strict readers refuse.
        QCOMPARE(InternetDateTime::read(text), withFraction ? withFraction : withoutFraction);
    }
};

QRVN_TEST(InternetDateTimeTest)
} // namespace TestFile_InternetDateTimeTest

#include "InternetDateTimeTest.moc"
