#include "Diagnostics/DiagGzip.h"
#include "DiagUploadSupport.h"
#include "TestRegistry.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zlib.h>

namespace TestFile_DiagGzipTest {
// Our gzip member, read back by the system's gzip.
class DiagGzipTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void gzipRestoresTheInput_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("x");
        QTest::newRow("json text with slashes and UTF-8")
            << QStringLiteral("{\"path\":\"/home/u/x\",\"note\":\"naïve — ✓\"}").repeated(500).toUtf8();
        QByteArray noise(3 * 1024 * 1024 + 7, Qt::Uninitialized);
        QRandomGenerator generator(42);
        generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        QTest::newRow("3 MiB that does not compress") << noise;
    }
    void gzipRestoresTheInput()
    {
        QFETCH(QByteArray, input);
        const std::optional<QByteArray> member = DiagGzip::compress(input);
        QVERIFY(member.has_value());
        QCOMPARE(member->left(10).toHex(' '), QByteArray("1f 8b 08 00 00 00 00 00 00 03"));
        QByteArray error;
        QCOMPARE(DiagUploadSupport::gunzip(*member, &error), input);
        QVERIFY2(error.isEmpty(), error.constData());

        // Trailer: CRC-32 (zlib's own as the oracle) and length, least significant first.
        const QByteArray trailer = member->right(8);
        const auto le32 = [&trailer](int at) {
            quint32 v = 0;
            for (int i = 3; i >= 0; --i)
                v = (v << 8) | quint8(trailer.at(at + i));
            return v;
        };
        const quint32 oracle = quint32(::crc32(0L, reinterpret_cast<const Bytef *>(input.constData()), uInt(input.size())));
        QCOMPARE(le32(0), oracle);
        QCOMPARE(le32(4), quint32(input.size()));
    }

    void crc32KnownValues_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<quint32>("crc");
        QTest::newRow("empty") << QByteArray() << 0u;
        QTest::newRow("check string") << QByteArray("123456789") << 0xCBF43926u;
        QTest::newRow("one letter") << QByteArray("a") << 0xE8B7BE43u;
        QTest::newRow("all bits set") << QByteArray(4, '\xFF') << 0xFFFFFFFFu;
    }
    void crc32KnownValues()
    {
        QFETCH(QByteArray, input);
        QFETCH(quint32, crc);
        QCOMPARE(DiagGzip::crc32(input), crc);
    }
};

QRVN_TEST(DiagGzipTest)
} // namespace TestFile_DiagGzipTest

#include "DiagGzipTest.moc"
