/*
 * Checks that shortModelName reduces an identifier to the model family it contains, whatever the
 * case, and otherwise returns the whole identifier in lower case.
 */
#include "Agent/Catalog/ShortModelName.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ShortModelNameTest {
class ShortModelNameTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void families_data()
    {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("expected");
        QTest::newRow("full opus id") << "claude-opus-4-1-20250805" << "opus";
        QTest::newRow("upper case") << "Claude-SONNET-4" << "sonnet";
        // With two families in one identifier a fixed order decides, not the position: opus stands
        // first here, yet fable wins.
        QTest::newRow("fable before opus") << "opus-fable-mix" << "fable";
        QTest::newRow("haiku before sonnet") << "sonnet-haiku" << "haiku";
        QTest::newRow("unknown family lower-cased") << "GPT-5-Codex" << "gpt-5-codex";
        QTest::newRow("empty") << "" << "";
    }
    void families()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, expected);
        QCOMPARE(shortModelName(identifier), expected);
    }
};

QRVN_TEST(ShortModelNameTest)
} // namespace TestFile_ShortModelNameTest

#include "ShortModelNameTest.moc"
