/*
 * Checks how model lists from several sources are merged into one. Ids are taken from the manifest
 * first, then from the authoritative lists in turn; the fallback stands in only when those give
 * none, and additive lists come last. Ids are compared without regard to case, and the first
 * spelling is kept. Attributes are merged separately from order, so one source can supply a name,
 * efforts or a default mark to an entry that another source put in place.
 */
#include "Agent/Catalog/ModelCatalogMerge.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ModelCatalogMergeTest {
namespace {
ModelCatalogEntry entry(const QString &id, std::optional<QString> name = {},
                        std::optional<QStringList> efforts = {}, bool isDefault = false)
{
    ModelCatalogEntry e;
    e.id = id;
    e.displayName = name;
    e.efforts = efforts;
    e.isDefault = isDefault;
    return e;
}

// A list of bare ids, without names, efforts or defaults, for the cases that look at order only.
AgentModelList ids(const QStringList &models)
{
    AgentModelList list;
    for (const QString &id : models)
        list.models.append(entry(id));
    return list;
}
}

class ModelCatalogMergeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void order_data()
    {
        // The manifest is optional because an absent one and an empty one are separate cases.
        QTest::addColumn<std::optional<QStringList>>("manifest");
        QTest::addColumn<QList<QStringList>>("authoritative");
        QTest::addColumn<QList<QStringList>>("additive");
        QTest::addColumn<QStringList>("fallback");
        QTest::addColumn<QStringList>("expected");
        using L = QList<QStringList>;
        using O = std::optional<QStringList>;
        QTest::newRow("nothing at all") << O{} << L{} << L{} << QStringList{} << QStringList{};
        // a and b keep the manifest's order and only c is new. The fallback f stays out because
        // ids were already found.
        QTest::newRow("manifest then authoritative") << O{{"a", "b"}} << L{{"b", "c", "a"}} << L{}
                                                     << QStringList{"f"} << QStringList{"a", "b", "c"};
        QTest::newRow("empty manifest yields to authoritative")
            << O{QStringList{}} << L{{"x", "y"}} << L{} << QStringList{"f"} << QStringList{"x", "y"};
        // m2 is already there from the fallback, so the additive list contributes only z.
        QTest::newRow("fallback then additive")
            << O{} << L{{}} << L{{"m2", "z"}} << QStringList{"m1", "m2"} << QStringList{"m1", "m2", "z"};
        // The empty list is passed over, the repeated p and q add nothing, and r from the last
        // list is appended.
        QTest::newRow("first non-empty authoritative leads, equal copies skipped")
            << O{} << L{{}, {"p", "q"}, {"p", "q"}, {"r"}} << L{} << QStringList{"f"}
            << QStringList{"p", "q", "r"};
        QTest::newRow("empty ids skipped, first spelling wins")
            << O{{"", "GPT-5", "gpt-5"}} << L{} << L{} << QStringList{} << QStringList{"GPT-5"};
    }
    void order()
    {
        QFETCH(std::optional<QStringList>, manifest);
        QFETCH(QList<QStringList>, authoritative);
        QFETCH(QList<QStringList>, additive);
        QFETCH(QStringList, fallback);
        QFETCH(QStringList, expected);
        ModelCatalogMerge::Input input;
        // input.manifest stays unset for a row without one; assigning an empty list instead would
        // merge two different cases.
        if (manifest)
            input.manifest = ids(*manifest);
        for (const QStringList &l : authoritative)
            input.authoritative.append(ids(l));
        for (const QStringList &l : additive)
            input.additive.append(ids(l));
        input.fallback = ids(fallback);
        const AgentModelList merged = ModelCatalogMerge::merge(input);
        QCOMPARE(merged.modelIDs(), expected);
    }

    void attributes()
    {
        ModelCatalogMerge::Input input;
        // The braces fill models, efforts and configuredDefault in that order.
        input.manifest = AgentModelList{{entry("Opus", QString("")), entry("sonnet")}, {}, {}};
        // The agent-wide efforts are present but empty here, unlike the {} in the manifest, which
        // leaves them unset. haiku is known only to this list.
        AgentModelList local{{entry("opus", QString("Opus 5"), QStringList{"high"}),
                              entry("haiku", {}, {}, true)},
                             QStringList{}, QString("sonnet")};
        input.authoritative = {local};
        input.additive = {AgentModelList{{entry("sonnet", {}, {}, true)}, QStringList{"low"}, {}}};
        // The fallback's models are not needed, since the manifest has ids, but its efforts remain
        // a last resort, as the end of the test shows.
        input.fallback = AgentModelList::fallback({"opus"}, {"low", "max"});
        const AgentModelList merged = ModelCatalogMerge::merge(input);

        QCOMPARE(merged.modelIDs(), (QStringList{"Opus", "sonnet", "haiku"}));
        // An empty name in the manifest does not hide the local one; the id keeps the
        // manifest's spelling.
        QCOMPARE(merged.models[0].displayName, std::optional<QString>("Opus 5"));
        QCOMPARE(merged.models[0].efforts, std::optional<QStringList>(QStringList{"high"}));
        QVERIFY(!merged.models[0].isDefault);
        QVERIFY(merged.models[1].isDefault); // marked only by the additive list
        // Default marks are collected across the sources, so more than one entry can carry one.
        QVERIFY(merged.models[2].isDefault);
        // Agent-wide efforts: an empty list is skipped, the additive one is next.
        QCOMPARE(merged.efforts, std::optional<QStringList>(QStringList{"low"}));
        // The manifest names no default, so the one from the local list applies.
        QCOMPARE(merged.configuredDefault, std::optional<QString>("sonnet"));

        // Without the additive list only the fallback still has agent-wide efforts that are not
        // empty.
        input.additive.clear();
        QCOMPARE(ModelCatalogMerge::merge(input).efforts,
                 std::optional<QStringList>(QStringList{"low", "max"}));
    }
};

QRVN_TEST(ModelCatalogMergeTest)
} // namespace TestFile_ModelCatalogMergeTest

#include "ModelCatalogMergeTest.moc"
