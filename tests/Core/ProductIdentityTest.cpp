#include "BuildIdentity.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

Q_DECLARE_METATYPE(BuildIdentity::Relation)

class ProductIdentityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void flavourChoice_data()
    {
        QTest::addColumn<QString>("bundleId");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("channel");
        QTest::newRow("absent") << QString() << true << "stable";
        QTest::newRow("empty") << QString("") << false << "stable";
        QTest::newRow("stable") << "com.tolquast.quorvane" << false << "stable";
        QTest::newRow("stable dev") << "com.tolquast.quorvane.dev" << false << "stable";
        QTest::newRow("v1") << "com.tolquast.quorvane1" << false << "v1";
        QTest::newRow("v1 dev") << "com.tolquast.quorvane1.dev" << false << "v1";
        QTest::newRow("v1 other suffix") << "com.tolquast.quorvane1.beta" << false << "stable";
        QTest::newRow("v1 capitals") << "COM.TOLQUAST.QUORVANE1" << false << "stable";
        QTest::newRow("unrelated") << "org.example.app" << false << "stable";
    }
    void flavourChoice()
    {
        QFETCH(QString, bundleId);
        QFETCH(bool, absent);
        QFETCH(QString, channel);
        const auto id = absent ? std::optional<QString>() : std::optional<QString>(bundleId);
        QCOMPARE(ProductIdentity::identity(id).channel, channel);
    }

    void pathsFollowHome()
    {
        QCOMPARE(ProductIdentity::stable().configDirPath(), TestHome::path() + "/.config/quorvane");
        QVERIFY(ProductIdentity::v1().configDirPath().endsWith("/.config/quorvane1"));
        QVERIFY(ProductIdentity::stable().appSupportDirPath().startsWith(TestHome::path()));
        QVERIFY(ProductIdentity::v1().appSupportDirPath().endsWith("/Quorvane 1"));
        QCOMPARE(ProductIdentity::all().size(), 2);
        QCOMPARE(ProductIdentity::stable().feedURL.path(), QStringLiteral("/appcast.xml"));
        QCOMPARE(ProductIdentity::v1().feedURL.path(), QStringLiteral("/appcast-v1.xml"));
        QCOMPARE(ProductIdentity::v1().feedURL.scheme(), QStringLiteral("https"));
    }

    void localDevBuild_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<bool>("dev");
        QTest::newRow("dev") << "0.0.0-dev" << false << true;
        QTest::newRow("dev with suffix") << "0.0.0-dev1" << false << false;
        QTest::newRow("release") << "1.4.2" << false << false;
        QTest::newRow("missing") << QString() << true << false;
    }
    void localDevBuild()
    {
        QFETCH(QString, version);
        QFETCH(bool, absent);
        QFETCH(bool, dev);
        QCOMPARE(ProductIdentity::isLocalDevBuild(absent ? std::nullopt : std::optional<QString>(version)), dev);
    }

    void fingerprint_data()
    {
        QTest::addColumn<QString>("commit");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("fingerprint");
        QTest::newRow("both") << "abc" << "2025-01-02" << "abc@2025-01-02";
        QTest::newRow("unset date") << "abc" << "__DATE__" << "abc@";
        QTest::newRow("both unset") << "__X" << "__Y" << "";
        QTest::newRow("only date") << "" << "2025-01-02" << "@2025-01-02";
    }
    void fingerprint()
    {
        QFETCH(QString, commit);
        QFETCH(QString, date);
        QFETCH(QString, fingerprint);
        QCOMPARE(BuildIdentity::fromValues(commit, date).fingerprint(), fingerprint);
    }

    void relation_data()
    {
        using R = BuildIdentity::Relation;
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("client");
        QTest::addColumn<R>("relation");
        QTest::newRow("client unknown") << "a@1" << "" << R::unknown;
        QTest::newRow("both empty") << "" << "" << R::unknown;
        QTest::newRow("host empty") << "" << "a@2025-01-01" << R::olderHost;
        QTest::newRow("same") << "a@2025-01-01" << "a@2025-01-01" << R::same;
        QTest::newRow("same without date") << "a@" << "a@" << R::same;
        QTest::newRow("older host") << "b@2025-01-01" << "a@2025-01-02" << R::olderHost;
        QTest::newRow("newer host") << "b@2025-01-02" << "a@2025-01-01" << R::newerHost;
        QTest::newRow("same date other commit") << "b@2025-01-01" << "a@2025-01-01" << R::different;
        QTest::newRow("host without @") << "garbage" << "a@2025-01-01" << R::different;
    }
    void relation()
    {
        QFETCH(QString, host);
        QFETCH(QString, client);
        QFETCH(BuildIdentity::Relation, relation);
        QCOMPARE(BuildIdentity::relation(host, client), relation);
    }

    void currentBuildHasAFingerprint()
    {
        // Configure-time constants: a build from a git checkout carries commit and date.
        QVERIFY(!BuildIdentity::current().date.isEmpty());
        QCOMPARE(BuildIdentity::relation(BuildIdentity::current().fingerprint(),
                                         BuildIdentity::current().fingerprint()),
                 BuildIdentity::Relation::same);
    }
};

QRVN_TEST(ProductIdentityTest)
#include "ProductIdentityTest.moc"
