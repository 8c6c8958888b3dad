/*
 * Feeds sample listings to the Grok output parser and compares the ids, their order and the
 * default. Bulleted lines are preferred; plain lines count only below a models heading and when no
 * bullet gave an id. The default comes from a (default) mark or, failing that, from a default
 * model line.
 */
#include "Agent/Catalog/GrokModelsParser.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_GrokModelsParserTest {
class GrokModelsParserTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("configuredDefault"); // empty = none
        QTest::newRow("bullets with (default)")
            << "Available models:\n  * grok-4.6 (default)\n  * grok-4.5\n" << QStringList{"grok-4.6", "grok-4.5"}
            << "grok-4.6";
        // The hyperlink sequence ends at \x07 and is removed like the colour codes. The word link
        // that remains follows the id and is ignored.
        QTest::newRow("colour escapes are ignored")
            << "\x1b[1mModels:\x1b[0m\n\x1b[32m- grok-4.6\x1b[0m \x1b]8;;http://x\x07link\n- grok-code-fast-1\n"
            << QStringList{"grok-4.6", "grok-code-fast-1"} << "";
        QTest::newRow("default model line marks an entry")
            << "Default model: grok-4.5\nmodels:\ngrok-4.6\ngrok-4.5\n" << QStringList{"grok-4.6", "grok-4.5"}
            << "grok-4.5";
        // The last default line counts, even when it names nothing.
        QTest::newRow("later default line without id cancels")
            << "default model: grok-4.5\n* grok-4.5\nDEFAULT MODEL:\n" << QStringList{"grok-4.5"} << "";
        QTest::newRow("(default) beats default model line")
            << "default model: grok-4.5\n• grok-4.5\n• grok-4.6 (Default)\n" << QStringList{"grok-4.5", "grok-4.6"}
            << "grok-4.6";
        // grok3 stands above the heading, grok-mini has no digit, and of the last line only the
        // first word is taken.
        QTest::newRow("plain lines only in section and with a digit")
            << "grok3\nMODELS:\ngrok-mini\ngrok-3 fast\n" << QStringList{"grok-3"} << "";
        QTest::newRow("bullets win over plain lines")
            << "models:\ngrok-3\n· grok-4\n" << QStringList{"grok-4"} << "";
        // A bullet needs a space after the mark and then a word. Nothing qualifies here, so there
        // is no list.
        QTest::newRow("dash followed by a letter is no bullet")
            << "-grok-4\n-\n* \n*grok-5\n" << QStringList{} << "";
        // In the bullet line the carriage return sticks to extra, so grok-5 stays whole.
        QTest::newRow("carriage returns spoil the last word")
            << "models:\r\ngrok-4\r\n* grok-5 extra\r\n" << QStringList{"grok-5"} << "";
        // A default line that matches no entry sets no default.
        QTest::newRow("default model id is matched case-sensitively")
            << "default model: Grok-4\n* grok-4\n" << QStringList{"grok-4"} << "";
        QTest::newRow("non-ASCII letters do not reach command lines")
            << "* grök-4\n* grok-4\n" << QStringList{"grok-4"} << "";
        // Removing repeats is left to ModelCatalogMerge.
        QTest::newRow("duplicates kept") << "* a1\n* a1\n" << QStringList{"a1", "a1"} << "";
    }
    void parse()
    {
        QFETCH(QString, output);
        QFETCH(QStringList, ids);
        QFETCH(QString, configuredDefault);
        const std::optional<AgentModelList> list = GrokModelsParser::parse(output);
        // An empty expectation stands for no result at all, not for a list without models.
        if (ids.isEmpty()) {
            QVERIFY(!list);
            return;
        }
        QVERIFY(list);
        QCOMPARE(list->modelIDs(), ids);
        QCOMPARE(list->configuredDefault.value_or(QString()), configuredDefault);
        QVERIFY(!list->efforts);
    }
};

QRVN_TEST(GrokModelsParserTest)
} // namespace TestFile_GrokModelsParserTest

#include "GrokModelsParserTest.moc"
