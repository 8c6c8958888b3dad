/*
 * Checks the control protocol without a socket: LineFramer cuts raw bytes into lines under a
 * length cap, and ControlProtocol turns one such line into a reply object. Each _data slot fills
 * the columns that the slot of the same name fetches, and QtTest runs that slot once per row. The
 * reply rows compare compact JSON byte for byte, which works because QJsonObject writes its keys
 * in sorted order, whatever order they were inserted in.
 */
#include "Orchestration/ControlProtocol.h"
#include "Orchestration/LineFramer.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QtTest>

namespace TestFile_ControlProtocolTest {
namespace {
// 64 characters long, so index 63 is the last one; the token rows below depend on that length.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// What the framer makes of the chunks: each line as text, an overflow as "<overflow>".
QStringList frame(const QList<QByteArray> &chunks, qsizetype max)
{
    // One framer takes all the chunks, so an unfinished line carries over between feeds: "ab" and
    // "c" give nothing, then "d\n" completes "abcd".
    LineFramer framer(max);
    QStringList out;
    for (const QByteArray &chunk : chunks) {
        for (const LineFramer::Piece &piece : framer.feed(chunk.constData(), chunk.size()))
            out << (piece.overflowed ? QStringLiteral("<overflow>") : QString::fromUtf8(piece.line));
    }
    return out;
}

// A handler that echoes what the protocol handed it.
QJsonObject echo(const QString &session, const QString &tool, const QJsonObject &args)
{
    return {{"ok", true}, {"result", QJsonObject{{"session", session}, {"tool", tool}, {"args", args}}}};
}
} // namespace

class ControlProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void framing_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        // A row value must have exactly the column's type, hence qsizetype(10) in the rows rather
        // than a plain 10.
        QTest::addColumn<qsizetype>("max");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("one line") << QList<QByteArray>{"a\n"} << qsizetype(10) << QStringList{"a"};
        QTest::newRow("split over writes") << QList<QByteArray>{"ab", "c", "d\n"} << qsizetype(10) << QStringList{"abcd"};
        QTest::newRow("batched in one write") << QList<QByteArray>{"a\nb\nc\n"} << qsizetype(10) << QStringList{"a", "b", "c"};
        QTest::newRow("empty lines skipped") << QList<QByteArray>{"\n\na\n\n"} << qsizetype(10) << QStringList{"a"};
        QTest::newRow("unterminated tail held") << QList<QByteArray>{"a\nbc"} << qsizetype(10) << QStringList{"a"};
        // The cap counts the bytes before the line feed and is inclusive: with 4, "abcd" passes
        // and the fifth byte of "abcde" makes an overflow.
        QTest::newRow("exactly the cap") << QList<QByteArray>{"abcd\n"} << qsizetype(4) << QStringList{"abcd"};
        QTest::newRow("over the cap in one write, next line fine")
            << QList<QByteArray>{"abcde\nok\n"} << qsizetype(4) << QStringList{"<overflow>", "ok"};
        // The overflow is told as soon as the cap is passed, once, and the rest of that
        // line is dropped however many writes it takes.
        QTest::newRow("over the cap across writes")
            << QList<QByteArray>{"abc", "de", "fgh", "ij\nok\n"} << qsizetype(4) << QStringList{"<overflow>", "ok"};
        QTest::newRow("carriage return stays") << QList<QByteArray>{"a\r\n"} << qsizetype(10) << QStringList{"a\r"};
    }
    void framing()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(qsizetype, max);
        QFETCH(QStringList, lines);
        QCOMPARE(frame(chunks, max), lines);
    }

    void overflowHoldsNoBytes()
    {
        LineFramer framer(1024);
        const QByteArray big(64 * 1024, 'x');
        for (int i = 0; i < 10; ++i)
            framer.feed(big.constData(), big.size());
        // Ten feeds of 64 KiB, 655,360 bytes with no line feed among them, may leave no more than
        // the cap of 1024 held.
        QVERIFY(framer.pendingBytes() <= 1024);
    }

    void tokens_data()
    {
        QTest::addColumn<QVariant>("provided"); // invalid QVariant: no token
        QTest::addColumn<bool>("matches");
        QString oneOff = kToken;
        // The length stays 64 and only the final 'f' changes, so a comparison that stopped early
        // would wrongly match.
        oneOff[63] = QLatin1Char('0');
        QTest::newRow("same") << QVariant(kToken) << true;
        QTest::newRow("one character wrong") << QVariant(oneOff) << false;
        QTest::newRow("prefix") << QVariant(kToken.left(63)) << false;
        QTest::newRow("longer") << QVariant(kToken + "0") << false;
        QTest::newRow("empty") << QVariant(QString()) << false;
        QTest::newRow("missing") << QVariant() << false;
    }
    void tokens()
    {
        QFETCH(QVariant, provided);
        QFETCH(bool, matches);
        // A QVariant holding an empty QString is still valid, so the "empty" row passes a present
        // but empty token, while "missing" passes nullopt. Both must be refused.
        const std::optional<QString> token = provided.isValid() ? std::optional(provided.toString()) : std::nullopt;
        QCOMPARE(ControlProtocol::tokenMatches(kToken, token), matches);
    }

    void replies_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("rejected");
        const QByteArray t = "\"token\":\"" + kToken.toUtf8() + "\"";
        QTest::newRow("not JSON") << QByteArray("{nope") << QByteArray(R"({"error":"malformed JSON request","ok":false})") << false;
        QTest::newRow("array") << QByteArray("[1,2]") << QByteArray(R"({"error":"malformed JSON request","ok":false})") << false;
        QTest::newRow("string") << QByteArray("\"x\"") << QByteArray(R"({"error":"malformed JSON request","ok":false})") << false;
        QTest::newRow("malformed never echoes id")
            << QByteArray(R"({"id":7,)") << QByteArray(R"({"error":"malformed JSON request","ok":false})") << false;
        // The id is echoed even on a refusal, since the line did parse as an object; a malformed
        // line has no id to take.
        QTest::newRow("wrong token keeps id")
            << QByteArray(R"({"token":"nope","id":7})") << QByteArray(R"({"error":"unauthorized","id":7,"ok":false})") << true;
        QTest::newRow("missing token") << QByteArray(R"({"tool":"list"})") << QByteArray(R"({"error":"unauthorized","ok":false})") << true;
        QTest::newRow("token as a number")
            << QByteArray(R"({"token":5,"id":"a"})") << QByteArray(R"({"error":"unauthorized","id":"a","ok":false})") << true;
        QTest::newRow("defaults") << "{" + t + "}"
                                  << QByteArray(R"({"ok":true,"result":{"args":{},"session":"current","tool":""}})") << false;
        // Each wrong type falls back to its default: session 3 to "current", tool [] to "", args
        // "x" to {}. A null id counts as present and is echoed, unlike an id that was left out.
        QTest::newRow("fields of the wrong type count as absent")
            << "{" + t + R"(,"session":3,"tool":[],"args":"x","id":null})"
            << QByteArray(R"({"id":null,"ok":true,"result":{"args":{},"session":"current","tool":""}})") << false;
        QTest::newRow("passed through with id")
            << "{" + t + R"(,"session":"S","tool":"list","args":{"a":1},"id":{"n":7}})"
            << QByteArray(R"({"id":{"n":7},"ok":true,"result":{"args":{"a":1},"session":"S","tool":"list"}})") << false;
    }
    void replies()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, reply);
        QFETCH(bool, rejected);
        const ControlProtocol::Reply got = ControlProtocol::response(line, kToken, echo);
        QCOMPARE(QJsonDocument(got.object).toJson(QJsonDocument::Compact), reply);
        QCOMPARE(got.authRejected, rejected);
        // The line feed is what a client splits replies on, so the encoded form must end with it.
        QVERIFY(ControlProtocol::encode(got.object).endsWith("}\n"));
    }
};

QRVN_TEST(ControlProtocolTest)
} // namespace TestFile_ControlProtocolTest

#include "ControlProtocolTest.moc"
