/*
 * Checks what is given up, and in which order, when an envelope is too large: the oldest infos,
 * then the length of the excerpts and the excerpts themselves, then warnings and at last errors.
 * envelopeOf() builds the input from a string of levels, a stub measure makes sizes easy to work
 * out by hand, and kept() turns the surviving events back into a string to compare. The tests also
 * check that the summary still describes the full input and that the number of measurements stays
 * bounded.
 */
#include "Diagnostics/DiagEnvelopeCapper.h"
#include "TestRegistry.h"

#include <QtTest>

#include <cmath>

namespace TestFile_DiagEnvelopeCapperTest {
namespace {
// Events named by their position ("0", "1", …) with the levels of `levels` ('i', 'w', 'e').
DiagEnvelope envelopeOf(const QString &levels, const QList<int> &attachmentBytes)
{
    DiagEnvelope envelope;
    // Events are one second apart, so the position in the list is also the order of age.
    const QDateTime t0 = QDateTime(QDate(2026, 12, 13), QTime(2, 0), Qt::UTC);
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const DiagLevel level = levels.at(i) == QLatin1Char('e')   ? DiagLevel::error
                                : levels.at(i) == QLatin1Char('w') ? DiagLevel::warning
                                                                   : DiagLevel::info;
        envelope.events << DiagEvent(t0.addSecs(i), level, QStringLiteral("k"), QStringLiteral("S"),
                                     QString::number(i), {});
    }
    for (qsizetype i = 0; i < attachmentBytes.size(); ++i)
        envelope.attachments << DiagAttachment {QStringLiteral("a%1").arg(i), DiagAttachment::Kind::crash,
                                                QString(attachmentBytes.at(i), QLatin1Char('x'))};
    // Counted over the full list before any capping, which gives cap() the totals it must
    // preserve.
    envelope.summary = DiagSummary(envelope.events, false);
    return envelope;
}

// Joins the messages, which are positions: "145" means that events 1, 4 and 5 are left, in that
// order. It reads clearly as long as a row has at most ten events.
QString kept(const DiagEnvelope &envelope)
{
    QString names;
    for (const DiagEvent &event : envelope.events)
        names += event.message();
    return names;
}
}

// The capper with a stub measure: 100 per event plus the bytes of every excerpt.
class DiagEnvelopeCapperTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cap_data()
    {
        QTest::addColumn<QString>("levels");
        QTest::addColumn<QList<int>>("attachments");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("keptEvents");
        QTest::addColumn<int>("excerptsAfter"); // -1: list emptied, 0: untouched, else each at most
        QTest::addColumn<bool>("truncated");
        QTest::newRow("equal to the limit fits") << "iii" << QList<int>() << qint64(300) << "012" << 0 << false;
        // Six events measure 600. Dropping infos 0, 2 and 3 gives exactly 300, so info 5 stays.
        QTest::newRow("the 3 oldest infos are the least that fits")
            << "iwiiei" << QList<int>() << qint64(300) << "145" << 0 << true;
        QTest::newRow("infos between others leave the rest in order")
            << "ieiwie" << QList<int>() << qint64(400) << "1345" << 0 << true;
        // Without the info the size is still 100200, over the limit of 70200. Cutting the excerpt
        // to 65536 bytes gives at most 65736, which fits, so the warning stays.
        QTest::newRow("large excerpt: every info goes, then excerpts to 64 KiB")
            << "iwe" << QList<int> {100000} << qint64(200 + 70000) << "12" << 65536 << true;
        // At 64 KiB the size would still be 200 + 65536 + 30000 = 95736, over 32968. At 16 KiB
        // each it is at most the limit itself.
        QTest::newRow("no infos: straight to the excerpts, down to 16 KiB")
            << "we" << QList<int> {100000, 30000} << qint64(200 + 2 * 16384) << "01" << 16384 << true;
        // With info and excerpt gone, three events measure 300. One warning left would make 200,
        // still over 150, so both go.
        QTest::newRow("warnings only after infos and excerpts are gone")
            << "iwwe" << QList<int> {5000} << qint64(150) << "3" << -1 << true;
        QTest::newRow("errors only after every warning is gone")
            << "wee" << QList<int>() << qint64(100) << "2" << 0 << true;
        QTest::newRow("nothing fits") << "iwe" << QList<int> {5000} << qint64(10) << "" << -1 << true;
        QTest::newRow("excerpts without events, none fits") << "" << QList<int> {5000} << qint64(10) << "" << -1 << true;
    }
    void cap()
    {
        QFETCH(QString, levels);
        QFETCH(QList<int>, attachments);
        QFETCH(qint64, limit);
        QFETCH(QString, keptEvents);
        QFETCH(int, excerptsAfter);
        QFETCH(bool, truncated);
        const DiagEnvelope input = envelopeOf(levels, attachments);
        // Counts the calls of the measure, to hold cap() to a binary search instead of one
        // measurement per removed event.
        int measurements = 0;
        const DiagEnvelope out = DiagEnvelopeCapper::cap(input, limit, [&measurements](const DiagEnvelope &e) {
            ++measurements;
            qint64 size = 100 * e.events.size();
            for (const DiagAttachment &a : e.attachments)
                size += a.text.toUtf8().size();
            return size;
        });
        QCOMPARE(kept(out), keptEvents);
        QCOMPARE(out.summary.truncated, truncated);
        // The counts keep describing every event of the period.
        QCOMPARE(out.summary.errors, input.summary.errors);
        QCOMPARE(out.summary.warnings, input.summary.warnings);
        QCOMPARE(out.summary.byKind, input.summary.byKind);
        // The input keeps its flag; just the returned envelope is marked.
        QCOMPARE(input.summary.truncated, false);
        if (excerptsAfter < 0) {
            QVERIFY(out.attachments.isEmpty());
        } else if (excerptsAfter == 0) {
            QCOMPARE(out.attachments.size(), input.attachments.size());
            for (qsizetype i = 0; i < out.attachments.size(); ++i)
                QCOMPARE(out.attachments.at(i).text, input.attachments.at(i).text);
        } else {
            QCOMPARE(out.attachments.size(), input.attachments.size());
            for (qsizetype i = 0; i < out.attachments.size(); ++i) {
                QCOMPARE(out.attachments.at(i).name, input.attachments.at(i).name);
                // The limit covers the whole text in UTF-8 bytes, the closing note included.
                QVERIFY(out.attachments.at(i).text.toUtf8().size() <= excerptsAfter);
                // Holds because every excerpt in these rows is longer than its limit; a row with a
                // shorter one would have no note to find.
                QVERIFY(out.attachments.at(i).text.endsWith(QStringLiteral(" bytes total]")));
            }
        }
        // One look, then per level the all-removed probe and a binary search, four for
        // the excerpts and one re-measure after the info and warning stages.
        const int perLevel = 1 + int(std::ceil(std::log2(qMax<qsizetype>(levels.size(), 1))));
        // For "iwiiei" the search takes 1 + 3 steps per level, so at most 1 + 12 + 4 + 2 = 19
        // measurements. The qMax above keeps an empty list from taking the logarithm of zero.
        QVERIFY2(measurements <= 1 + 3 * perLevel + 4 + 2, qPrintable(QString::number(measurements)));
    }

    // A measure that fails counts as not fitting: everything goes.
    void failingMeasureEmptiesTheEnvelope()
    {
        // The limit of 1 MiB is far above the real size, so what empties the envelope is the
        // measure's answer alone.
        const DiagEnvelope out = DiagEnvelopeCapper::cap(envelopeOf(QStringLiteral("iwe"), {10}), 1 << 20,
                                                         [](const DiagEnvelope &) {
                                                             return std::numeric_limits<qint64>::max();
                                                         });
        QVERIFY(out.events.isEmpty());
        QVERIFY(out.attachments.isEmpty());
        QVERIFY(out.summary.truncated);
    }
};

QRVN_TEST(DiagEnvelopeCapperTest)
} // namespace TestFile_DiagEnvelopeCapperTest

#include "DiagEnvelopeCapperTest.moc"
