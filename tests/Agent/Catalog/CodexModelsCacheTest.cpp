/*
 * Checks how the Codex model cache is turned into a model list and where that file is looked for.
 * The parsing rows compare ids, which come back sorted by priority with hidden and unsuitable
 * entries left out. A bad field costs at most its own entry, whereas a malformed model array, or
 * one with nothing left after filtering, gives no result. The path cases change CODEX_HOME for the
 * whole process and put it back when the function returns.
 */
#include "Agent/Catalog/CodexModelsCache.h"
#include "Agent/Catalog/ModelCatalogSources.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QScopeGuard>
#include <QtTest>

namespace TestFile_CodexModelsCacheTest {
class CodexModelsCacheTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void order_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("priority then file order")
            << QByteArray(R"({"models":[{"slug":"five","priority":5},{"slug":"one","priority":1},{"slug":"none"}]})")
            << QStringList{"one", "five", "none"};
        // Only a JSON integer counts as a priority: 2.5 and the quoted 3 are treated as missing,
        // so half follows both entries of priority 3 although 2.5 is smaller.
        QTest::newRow("equal priorities keep file order; non-integers go last")
            << QByteArray(R"({"models":[{"slug":"half","priority":2.5},{"slug":"a","priority":3},{"slug":"text","priority":"3"},{"slug":"b","priority":3}]})")
            << QStringList{"a", "b", "half", "text"};
        // A visibility that is not a string does not hide the entry.
        QTest::newRow("hidden in any case, other visibility stays")
            << QByteArray(R"({"models":[{"slug":"h1","visibility":"HIDDEN"},{"slug":"h2","visibility":"hide"},{"slug":"v","visibility":"list"},{"slug":"n","visibility":3}]})")
            << QStringList{"v", "n"};
        QTest::newRow("slug trimmed of tabs, blank slug dropped")
            << QByteArray(R"({"models":[{"slug":"\tgpt-5 "},{"slug":"   "},{"slug":7}]})")
            << QStringList{"gpt-5"};
        // The raw string needs the delimiter J because its text contains a closing parenthesis
        // followed by a quote, which would end a plain raw string.
        QTest::newRow("unsafe slugs dropped")
            << QByteArray(R"J({"models":[{"slug":"gpt-5; rm -rf ~"},{"slug":"-flag"},{"slug":"ok-1"},{"slug":"a$(x)"}]})J")
            << QStringList{"ok-1"};
    }
    void order()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, ids);
        const std::optional<AgentModelList> list = CodexModelsCache::parse(json);
        QVERIFY(list);
        QCOMPARE(list->modelIDs(), ids);
        // Efforts belong to the single entries, as entryFields shows, so the agent-wide list stays
        // unset.
        QVERIFY(!list->efforts);
        QVERIFY(!list->configuredDefault);
        for (const ModelCatalogEntry &e : list->models)
            QVERIFY(!e.isDefault);
    }

    void nothing_data()
    {
        QTest::addColumn<QByteArray>("json");
        // One element that is not an object voids the whole array, whereas an object with an
        // unusable slug, as in order_data, is dropped alone.
        QTest::newRow("string among objects") << QByteArray(R"({"models":[{"slug":"a"},"b"]})");
        QTest::newRow("every model hidden") << QByteArray(R"({"models":[{"slug":"a","visibility":"hidden"}]})");
        QTest::newRow("no models key") << QByteArray(R"({"data":[]})");
        QTest::newRow("array top level") << QByteArray(R"([{"slug":"a"}])");
        QTest::newRow("not json") << QByteArray("garbage");
    }
    void nothing()
    {
        QFETCH(QByteArray, json);
        QVERIFY(!CodexModelsCache::parse(json));
    }

    void entryFields()
    {
        // The name carries an escape character and a right-to-left override (JSON escapes).
        const QByteArray json = "{\"models\":[{\"slug\":\"gpt-5\",\"display_name\":\"GPT\\u001b[31m-5\\u202e\","
                                R"("default_reasoning_level":"medium",
             "supported_reasoning_levels":[{"effort":"low"},{"effort":7},{},{"effort":"high"},{"effort":""},{"effort":"x y"}]},
            {"slug":"b","supported_reasoning_levels":[]},
            {"slug":"c","supported_reasoning_levels":[{"effort":"low"},"high"],"default_reasoning_level":"a;b"}]})";
        const std::optional<AgentModelList> list = CodexModelsCache::parse(json);
        QVERIFY(list);
        // Only the escape character itself is removed from the name, so the printable rest of the
        // colour sequence, [31m, stays.
        const ModelCatalogEntry &gpt = list->models[0];
        // Control characters go from names; efforts outside the plain set are dropped.
        QCOMPARE(gpt.displayName, std::optional<QString>("GPT[31m-5"));
        // Of the six levels only low and high remain: 7 is no string, one object has no effort,
        // one value is empty and x y contains a space.
        QCOMPARE(gpt.efforts, std::optional<QStringList>(QStringList{"low", "high"}));
        QCOMPARE(gpt.defaultEffort, std::optional<QString>("medium"));
        // An empty level list becomes no list at all.
        QVERIFY(!list->models[1].efforts);
        // A bare string among the level objects voids all the levels, low included.
        QVERIFY(!list->models[2].efforts);
        QVERIFY(!list->models[2].defaultEffort);
    }

    // Codex keeps its list in its own home, moved where the owner sets CODEX_HOME (the
    // tabs' Codex is handed it); the catalog reads it where it is written.
    void readsTheHomeFile_data()
    {
        QTest::addColumn<QByteArray>("codexHome");
        QTest::addColumn<QString>("expected");
        // A null byte array stands for an unset variable; the test function checks for it with
        // isNull.
        QTest::newRow("not set") << QByteArray() << TestHome::path() + "/.codex/models_cache.json";
        QTest::newRow("moved") << QByteArray("/srv/codex home") << "/srv/codex home/models_cache.json";
    }
    void readsTheHomeFile()
    {
        QFETCH(QByteArray, codexHome);
        QFETCH(QString, expected);
        // The old state is read before anything changes it. An unset variable and an empty one
        // give equal byte arrays, so wasSet records which it was.
        const QByteArray before = qgetenv("CODEX_HOME");
        const bool wasSet = qEnvironmentVariableIsSet("CODEX_HOME");
        // Runs on every way out, including the early return of a failed QCOMPARE, so later tests
        // in this process see the original value.
        const auto restore = qScopeGuard([&] { wasSet ? qputenv("CODEX_HOME", before) : qunsetenv("CODEX_HOME"); });
        codexHome.isNull() ? qunsetenv("CODEX_HOME") : qputenv("CODEX_HOME", codexHome);
        QCOMPARE(CodexModelsCache::defaultPath(), expected);
        // standard() has to be called after the variable is set, and must arrive at the same
        // directory as defaultPath().
        QCOMPARE(ModelCatalogSources::Sources::standard().codexHomePath + "/models_cache.json", expected);
        QVERIFY(!CodexModelsCache::read(TestHome::path() + "/missing.json"));
    }
};

QRVN_TEST(CodexModelsCacheTest)
} // namespace TestFile_CodexModelsCacheTest

#include "CodexModelsCacheTest.moc"
