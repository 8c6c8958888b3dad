#include "TestRegistry.h"
#include "Theme.h"

#include <QColor>
#include <QtTest>

namespace TestFile_ThemeTest {
class ThemeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void branchColours_data()
    {
        QTest::addColumn<QString>("branch");
        QTest::addColumn<quint64>("hash");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("empty name: the start value, index 5")
            << QString() << quint64(14695981039346656037ULL) << QColor(0xFF, 0x6B, 0x9D);
        QTest::newRow("main: index 0") << "main" << quint64(0) << QColor(0xFF, 0x95, 0x00);
        QTest::newRow("master: index 3") << "master" << quint64(0) << QColor(0x0A, 0x84, 0xFF);
        QTest::newRow("abc: index 3") << "abc" << quint64(0) << QColor(0x0A, 0x84, 0xFF);
        // Bytes above 0x7F must be hashed unsigned: a signed char sign-extends and moves
        // the name to another colour.
        QTest::newRow("non-ASCII name hashed as UTF-8 bytes")
            << QStringLiteral("é") << quint64(0x0ac21707b7181e01ULL) << QColor(0x34, 0xC7, 0x59);
    }
    void branchColours()
    {
        QFETCH(QString, branch);
        QFETCH(quint64, hash);
        QFETCH(QColor, colour);
        if (hash != 0)
            QCOMPARE(Theme::branchHash(branch.toUtf8()), hash);
        if (colour.isValid())
            QCOMPARE(Theme::branchColor(branch), colour);
        QCOMPARE(Theme::branchColor(branch), Theme::branchColor(QString(branch)));
    }

    void engineColours_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<quint16>("red");
        QTest::addColumn<quint16>("green");
        QTest::addColumn<quint16>("blue");
        QTest::newRow("sRGB bytes keep every step") << QColor(0xCC, 0x24, 0x1D) << quint16(0xCCCC) << quint16(0x2424)
                                                   << quint16(0x1D1D);
        QTest::newRow("extended range clamps above 1 and below 0")
            << QColor::fromRgbF(1.5f, -0.25f, 0.5f).convertTo(QColor::ExtendedRgb) << quint16(65535) << quint16(0)
            << quint16(32767);
        QTest::newRow("HSV converts to sRGB first") << QColor::fromHsv(0, 255, 255) << quint16(65535) << quint16(0)
                                                  << quint16(0);
    }
    void engineColours()
    {
        QFETCH(QColor, colour);
        QFETCH(quint16, red);
        QFETCH(quint16, green);
        QFETCH(quint16, blue);
        const QRgba64 engine = Theme::terminalEngineColor(colour);
        QCOMPARE(engine.red(), red);
        QCOMPARE(engine.green(), green);
        QCOMPARE(engine.blue(), blue);
    }
};

QRVN_TEST(ThemeTest)
} // namespace TestFile_ThemeTest

#include "ThemeTest.moc"
