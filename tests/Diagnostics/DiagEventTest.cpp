#include "Diagnostics/DiagEvent.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_DiagEventTest {
namespace {
QDateTime stamp(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
}
}

class DiagEventTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void jsonLineIsCompactSortedAndEndsWithOneLineFeed()
    {
        const DiagEvent event(stamp("2025-01-31T23:59:58.123Z"), DiagLevel::error,
                              "process_launch_failed", "Orchestration",
                              "cannot start /usr/bin/x: \"quoted\" \\ back", {{"proc", "app"}});
        QCOMPARE(*event.jsonLine(),
                 QByteArray("{\"details\":{\"proc\":\"app\"},\"kind\":\"process_launch_failed\",\"level\":\"error\","
                            "\"message\":\"cannot start /usr/bin/x: \\\"quoted\\\" \\\\ back\",\"subsystem\":\"Orchestration\","
                            "\"ts\":\"2025-01-31T23:59:58.123Z\"}"
                            "\n"));
    }

    void emptyDetailsAndTextsAreWritten()
    {
        const DiagEvent event(stamp("2025-02-01T00:00:00.000Z"), DiagLevel::info, "k", "", "", {});
        QCOMPARE(*event.jsonLine(),
                 QByteArray("{\"details\":{},\"kind\":\"k\",\"level\":\"info\",\"message\":\"\",\"subsystem\":\"\","
                            "\"ts\":\"2025-02-01T00:00:00.000Z\"}"
                            "\n"));
    }

    void roundTripKeepsTheEvent()
    {
        const DiagEvent event(stamp("2025-03-04T05:06:07.089Z"), DiagLevel::warning, "limits_fetch_failed",
                              "Limits", "résumé ✓ \U0001F600", {{"b", "2"}, {"a", "x/y"}, {"proc", "host"}});
        const QByteArray line = *event.jsonLine();
        QVERIFY(line.endsWith('\n') && line.count('\n') == 1);
        const std::optional<DiagEvent> back = DiagEvent::fromJsonLine(line.chopped(1));
        QVERIFY(back);
        QCOMPARE(*back, event);
        QVERIFY(line.contains("\"a\":\"x/y\",\"b\":\"2\",\"proc\":\"host\""));
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("subsystem");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("detailCount");
        QTest::addColumn<QString>("error");
        const QByteArray ts = "\"ts\":\"2025-01-31T10:00:00.000Z\"";
        auto line = [&](const QByteArray &members) -> QByteArray { return "{" + members + "}"; };
        QTest::newRow("full") << line(ts + ",\"level\":\"info\",\"kind\":\"k\",\"subsystem\":\"S\",\"message\":\"m\",\"details\":{\"a\":\"1\"}")
                              << true << "k" << "S" << "m" << 1 << "";
        QTest::newRow("missing ts") << line("\"level\":\"info\",\"kind\":\"k\"") << false << "" << "" << "" << 0 << "bad ts";
        QTest::newRow("ts without time") << line("\"ts\":\"2025-01-31\",\"level\":\"info\",\"kind\":\"k\"")
                                         << false << "" << "" << "" << 0 << "bad ts";
        QTest::newRow("ts without fraction") << line("\"ts\":\"2025-01-31T10:00:00Z\",\"level\":\"info\",\"kind\":\"k\"")
                                             << false << "" << "" << "" << 0 << "bad ts";
        QTest::newRow("ts as number") << line("\"ts\":1738317600,\"level\":\"info\",\"kind\":\"k\"")
                                      << false << "" << "" << "" << 0 << "bad ts";
        QTest::newRow("ts with offset") << line("\"ts\":\"2025-01-31T11:00:00.000+01:00\",\"level\":\"info\",\"kind\":\"k\"")
                                        << true << "k" << "" << "" << 0 << "";
        QTest::newRow("unknown level") << line(ts + ",\"level\":\"fatal\",\"kind\":\"k\"") << false << "" << "" << "" << 0 << "bad level";
        QTest::newRow("missing kind") << line(ts + ",\"level\":\"info\"") << false << "" << "" << "" << 0 << "bad kind";
        QTest::newRow("kind not a string") << line(ts + ",\"level\":\"info\",\"kind\":3") << false << "" << "" << "" << 0 << "bad kind";
        QTest::newRow("null subsystem, no message") << line(ts + ",\"level\":\"error\",\"kind\":\"k\",\"subsystem\":null")
                                                    << true << "k" << "" << "" << 0 << "";
        QTest::newRow("one number discards all details")
            << line(ts + ",\"level\":\"info\",\"kind\":\"k\",\"details\":{\"a\":\"x\",\"b\":2}") << true << "k" << "" << "" << 0 << "";
        QTest::newRow("details not an object") << line(ts + ",\"level\":\"info\",\"kind\":\"k\",\"details\":[\"a\"]")
                                               << true << "k" << "" << "" << 0 << "";
        QTest::newRow("kind cleaned on reading") << line(ts + ",\"level\":\"info\",\"kind\":\"Process Launch-Failed!\"")
                                                 << true << "process_launch_failed" << "" << "" << 0 << "";
        QTest::newRow("kind of underscores") << line(ts + ",\"level\":\"info\",\"kind\":\"___\"")
                                             << true << "unknown" << "" << "" << 0 << "";
        QTest::newRow("message cleaned on reading")
            << line(ts + ",\"level\":\"info\",\"kind\":\"k\",\"message\":\"\\u001b[31mtoken=abc\\nnext\",\"extra\":1")
            << true << "k" << "" << "token=<redacted> next" << 0 << "";
        QTest::newRow("not JSON") << QByteArray("{\"ts\":") << false << "" << "" << "" << 0 << "";
        QTest::newRow("array") << QByteArray("[1]") << false << "" << "" << "" << 0 << "";
    }
    void decode()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, accepted);
        QFETCH(QString, kind);
        QFETCH(QString, subsystem);
        QFETCH(QString, message);
        QFETCH(int, detailCount);
        QFETCH(QString, error);
        QString why;
        const std::optional<DiagEvent> event = DiagEvent::fromJsonLine(line, &why);
        QCOMPARE(bool(event), accepted);
        QCOMPARE(DiagEvent::levelOfJsonLine(line).has_value(), accepted);
        if (!accepted) {
            if (!error.isEmpty())
                QCOMPARE(why, error);
            return;
        }
        QCOMPARE(event->kind(), kind);
        QCOMPARE(event->subsystem(), subsystem);
        QCOMPARE(event->message(), message);
        QCOMPARE(event->details().size(), detailCount);
    }

    void detailNormalisation_data()
    {
        QTest::addColumn<DiagDetails>("details");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("valueOfFirst");
        DiagDetails many;
        QStringList first40;
        for (int i = 44; i >= 0; --i)
            many.insert(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("v"));
        for (int i = 0; i < 40; ++i)
            first40 << QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0'));
        QTest::newRow("45 details keep the 40 smallest keys") << many << first40 << "v";
        QTest::newRow("keys become identifiers") << DiagDetails{{"My Key", "1"}, {"!!!", "2"}}
                                                 << QStringList{"key", "my_key"} << "2";
        QTest::newRow("later key of a collision wins") << DiagDetails{{"A b", "first"}, {"a_b", "second"}}
                                                       << QStringList{"a_b"} << "second";
        QTest::newRow("values cleaned and capped") << DiagDetails{{"v", "\t" + QString(600, 'x')}}
                                                   << QStringList{"v"} << " " + QString(499, 'x') + "\u2026";

        // Code-point order, not UTF-16 order: U+FF21 comes before U+1F600, though its UTF-16
        // unit sorts after the surrogate D83D. Only one of them fits behind 39 ASCII keys.
        DiagDetails wide;
        QStringList expected;
        for (int i = 0; i < 39; ++i) {
            wide.insert(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), "v");
            expected << QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0'));
        }
        wide.insert(QStringLiteral("\uFF21x"), "fullwidth");
        wide.insert(QStringLiteral("\U0001F600y"), "emoji");
        expected << "x";
        QTest::newRow("code-point order") << wide << expected << "v";
    }
    void detailNormalisation()
    {
        QFETCH(DiagDetails, details);
        QFETCH(QStringList, keys);
        QFETCH(QString, valueOfFirst);
        const DiagEvent event(QDateTime::currentDateTimeUtc(), DiagLevel::info, "k", "S", "m", details);
        QCOMPARE(event.details().keys(), keys);
        QCOMPARE(event.details().first(), valueOfFirst);
    }

    void textCaps_data()
    {
        QTest::addColumn<QString>("subsystem");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expectedSubsystem");
        QTest::addColumn<QString>("expectedMessage");
        QTest::newRow("at the caps") << QString(40, 's') << QString(1000, 'm') << QString(40, 's') << QString(1000, 'm');
        QTest::newRow("one over") << QString(41, 's') << QString(1001, 'm') << QString(40, 's') + "\u2026"
                                  << QString(1000, 'm') + "\u2026";
        QTest::newRow("newlines become spaces") << "A\nB" << "one\r\ntwo" << "A B" << "one  two";
    }
    void textCaps()
    {
        QFETCH(QString, subsystem);
        QFETCH(QString, message);
        QFETCH(QString, expectedSubsystem);
        QFETCH(QString, expectedMessage);
        const DiagEvent event(QDateTime::currentDateTimeUtc(), DiagLevel::info, "k", subsystem, message, {});
        QCOMPARE(event.subsystem(), expectedSubsystem);
        QCOMPARE(event.message(), expectedMessage);
    }

    void timestamp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalised"); // empty: refused
        QTest::newRow("UTC") << "2025-01-31T23:59:58.123Z" << "2025-01-31T23:59:58.123Z";
        QTest::newRow("one fraction digit") << "2025-01-31T23:59:58.1Z" << "2025-01-31T23:59:58.100Z";
        QTest::newRow("six fraction digits") << "2025-01-31T23:59:58.123456Z" << "2025-01-31T23:59:58.123Z";
        QTest::newRow("offset with colon") << "2025-02-01T01:00:00.000+02:00" << "2025-01-31T23:00:00.000Z";
        QTest::newRow("negative offset") << "2025-01-31T20:00:00.500-0330" << "2025-01-31T23:30:00.500Z";
        QTest::newRow("no fraction") << "2025-01-31T23:59:58Z" << "";
        QTest::newRow("no zone") << "2025-01-31T23:59:58.123" << "";
        QTest::newRow("bad month") << "2025-13-01T00:00:00.000Z" << "";
        QTest::newRow("trailing text") << "2025-01-31T23:59:58.123Zx" << "";
        QTest::newRow("space for T") << "2025-01-31 23:59:58.123Z" << "";
    }
    void timestamp()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalised);
        const std::optional<QDateTime> parsed = DiagEvent::parseTimestamp(text);
        QCOMPARE(parsed.has_value(), !normalised.isEmpty());
        if (parsed)
            QCOMPARE(DiagEvent::formatTimestamp(*parsed), normalised);
    }

    void timestampIsUtcWhateverTheZoneOfTheValue()
    {
        const QDateTime local = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 7200);
        QCOMPARE(DiagEvent::formatTimestamp(local), QStringLiteral("2025-06-01T10:00:00.000Z"));
    }
};

QRVN_TEST(DiagEventTest)
} // namespace TestFile_DiagEventTest

#include "DiagEventTest.moc"
