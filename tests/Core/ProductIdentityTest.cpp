/*
 * Checks how a bundle identifier selects a product channel, how the configuration and data folders
 * follow the environment, and how version, commit and date become a fingerprint that two builds
 * can compare. Most cases are tables: Qt Test runs each slot once per row of the slot with the
 * same name plus "_data". Two tests change process-wide environment variables, so they read their
 * results first, restore the variable, and only then compare. The fingerprint test runs the real
 * git and cmake programs in a scratch repository, so both must be on the path.
 */
#include "BuildIdentity.h"
#include "Platform/BuildConstants.h"
#include "Platform/UserHome.h"
#include "ProductIdentity.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

namespace TestFile_ProductIdentityTest {

class ProductIdentityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Matching is exact and case-sensitive. Just two identifiers select "v1": the plain one and
    // the one ending in ".dev". A missing, empty, unknown or differently suffixed identifier falls
    // back to "stable".
    void flavourChoice_data()
    {
        QTest::addColumn<QString>("bundleId");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("channel");
        // The separate flag is needed because a QString column cannot hold an empty optional. With
        // it, "absent" and "empty" reach the code as two different inputs.
        QTest::newRow("absent") << QString() << true << "stable";
        QTest::newRow("empty") << QString("") << false << "stable";
        QTest::newRow("stable") << "com.tolquast.quorvane" << false << "stable";
        QTest::newRow("stable dev") << "com.tolquast.quorvane.dev" << false << "stable";
        QTest::newRow("v1") << "com.tolquast.quorvane1" << false << "v1";
        QTest::newRow("v1 dev") << "com.tolquast.quorvane1.dev" << false << "v1";
        // Guards against matching by prefix: this starts with the v1 identifier and must still
        // give "stable".
        QTest::newRow("v1 other suffix") << "com.tolquast.quorvane1.beta" << false << "stable";
        QTest::newRow("v1 capitals") << "COM.TOLQUAST.QUORVANE1" << false << "stable";
        QTest::newRow("unrelated") << "org.example.app" << false << "stable";
    }
    void flavourChoice()
    {
        QFETCH(QString, bundleId);
        QFETCH(bool, absent);
        QFETCH(QString, channel);
        // An empty string still makes a filled optional; only the absent flag produces one without
        // a value.
        const auto id = absent ? std::optional<QString>() : std::optional<QString>(bundleId);
        QCOMPARE(ProductIdentity::identity(id).channel, channel);
    }

    void pathsFollowHome()
    {
        // The stable path is compared whole, so it must sit directly under the test home. The v1
        // check looks at the ending alone, which is enough to prove that the two channels do not
        // share a folder.
        QCOMPARE(ProductIdentity::stable().configDirPath(), TestHome::path() + "/.config/quorvane");
        QVERIFY(ProductIdentity::v1().configDirPath().endsWith("/.config/quorvane1"));
        QVERIFY(ProductIdentity::stable().appSupportDirPath().startsWith(TestHome::path()));
        QVERIFY(ProductIdentity::v1().appSupportDirPath().endsWith("/Quorvane 1"));
        // Adding a third identity makes this fail, a reminder to give it path and feed checks here
        // too.
        QCOMPARE(ProductIdentity::all().size(), 2);
        // The two channels must read different feeds, or one would be offered the other's updates.
        QCOMPARE(ProductIdentity::stable().feedURL.path(), QStringLiteral("/appcast.xml"));
        QCOMPARE(ProductIdentity::v1().feedURL.path(), QStringLiteral("/appcast-v1.xml"));
        QCOMPARE(ProductIdentity::v1().feedURL.scheme(), QStringLiteral("https"));
    }

    // A relative XDG_DATA_HOME names a different folder for every working folder the
    // application or its helpers start in: the data folder stays in the home instead.
    void dataFolderIgnoresARelativeXdgDataHome_data()
    {
        QTest::addColumn<QByteArray>("value");
        // The null QString in the first two rows selects the fallback base in the test body.
        QTest::addColumn<QString>("expectedBase"); // empty: the home's .local/share
        QTest::newRow("relative") << QByteArray("rel/data") << QString();
        QTest::newRow("dot") << QByteArray(".") << QString();
        // The blank must come through as it is, neither cut off nor escaped.
        QTest::newRow("absolute with a blank") << QByteArray("/srv/my data") << QString("/srv/my data");
    }
    void dataFolderIgnoresARelativeXdgDataHome()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expectedBase);
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", value);
        // The path has to be computed while the variable is changed. The variable is put back
        // before the check because a failing QVERIFY2 returns from the slot at once, which would
        // leave the changed value to later tests.
        const QString path = ProductIdentity::stable().appSupportDirPath();
        qputenv("XDG_DATA_HOME", saved);
        const QString base = expectedBase.isEmpty() ? TestHome::path() + "/.local/share" : expectedBase;
        // The added slash makes the base match as a whole folder name: "/srv/my database" would
        // not pass for "/srv/my data".
        QVERIFY2(path.startsWith(base + "/"), qPrintable(path));
    }

    // An unset or empty HOME must not put the configuration under "/.config".
    void homeFromThePasswordDatabase_data()
    {
        // Null and empty byte arrays compare equal in Qt, so the body has to use isNull() to tell
        // "unset" from "set to nothing".
        QTest::addColumn<QByteArray>("home"); // null: unset
        QTest::addColumn<bool>("fromPasswordDatabase");
        QTest::newRow("unset") << QByteArray() << true;
        QTest::newRow("empty") << QByteArray("") << true;
        QTest::newRow("set") << QByteArray("/srv/owner") << false;
    }
    void homeFromThePasswordDatabase()
    {
        QFETCH(QByteArray, home);
        QFETCH(bool, fromPasswordDatabase);
        const struct passwd *entry = ::getpwuid(::getuid());
        // Without a usable home entry for the current user there is no expected value, so the test
        // stops here before the pointer is read.
        QVERIFY(entry && entry->pw_dir && *entry->pw_dir);
        // Copies the folder name now, because getpwuid() returns static storage that a later call
        // may overwrite. decodeName() turns the raw file name bytes into a QString.
        const QString expected = fromPasswordDatabase ? QFile::decodeName(entry->pw_dir) : QString::fromUtf8(home);
        const QByteArray saved = qgetenv("HOME");
        if (home.isNull())
            qunsetenv("HOME");
        else
            qputenv("HOME", home);
        // Both values are taken while HOME is changed. The comparisons wait until it is restored,
        // since a failing one leaves the slot immediately.
        const QString userHome = UserHome::path();
        const QString config = ProductIdentity::stable().configDirPath();
        qputenv("HOME", saved);
        QCOMPARE(userHome, expected);
        QCOMPARE(config, expected + "/.config/quorvane");
    }

    // Only a build configured as a development build is one; the others carry VERSION.
    void versionComesFromTheVersionFile()
    {
        // The macro is a string literal, so the compiler joins it with "/VERSION" into one path in
        // the source tree.
        QFile file(QStringLiteral(QRVN_SOURCE_DIR "/VERSION"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Trimming removes the line end that a text file usually has, which the compiled-in
        // constant is not expected to carry.
        const QString released = QString::fromUtf8(file.readAll()).trimmed();
        QVERIFY(!released.isEmpty());
        const QString expected = QRVN_DEVELOPMENT_BUILD_CONFIGURED ? QStringLiteral("0.0.0-dev") : released;
        QCOMPARE(QString::fromUtf8(BuildConstants::version), expected);
        // The cast gives both arguments the type bool, as QCOMPARE wants matching types.
        QCOMPARE(ProductIdentity::isLocalDevBuild(), bool(QRVN_DEVELOPMENT_BUILD_CONFIGURED));
    }

    // The fingerprint step of the build, run as the build runs it: a new commit gives a
    // new fingerprint without configuring again; an unchanged commit leaves the file
    // alone, so nothing is recompiled.
    void fingerprintFollowsTheCommit()
    {
        const QString repo = TestHome::makeDir("fingerprint-repo");
        const QString out = repo + "/BuildFingerprint.cpp";
        // Runs one git command in the scratch repository and returns its trimmed standard output.
        // The author's name and address are passed with each call and signing is turned off, so
        // commits do not depend on the user's own git settings. These options must stand before
        // the subcommand.
        auto git = [&repo](const QStringList &args) {
            QProcess p;
            p.setWorkingDirectory(repo);
            p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"} + args);
            p.waitForFinished(30000);
            return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        };
        // Runs the script with cmake -P; the -D definitions must come before -P to be visible in
        // it. The result is the exit code, or a negative number if cmake cannot start or crashes,
        // so comparing with 0 covers those cases too.
        auto step = [&] {
            return QProcess::execute("cmake", {"-DSOURCE_DIR=" + repo, "-DOUTPUT=" + out, "-P",
                                               QStringLiteral(QRVN_SOURCE_DIR "/cmake/BuildFingerprint.cmake")});
        };
        // Gives an empty string when the file cannot be opened, so a missing output fails the
        // contains() checks below.
        auto contents = [&out] {
            QFile f(out);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        git({"init", "-q"});
        // The repository needs a commit before HEAD can be resolved, and --allow-empty makes one
        // without any file.
        git({"commit", "-q", "--allow-empty", "-m", "first"});
        const QString first = git({"rev-parse", "--short=12", "HEAD"});
        QCOMPARE(step(), 0);
        QVERIFY2(contents().contains("buildCommit = \"" + first + "\""), qPrintable(contents()));
        // The date must be a UTC time to the second, in the form 2025-01-02T03:04:05Z.
        QVERIFY(contents().contains(QRegularExpression("buildDate = \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")));

        // The time is recorded before the second run. Equal contents alone would not be enough:
        // rewriting the same bytes gives a newer time, and build tools go by that when they decide
        // to recompile.
        const QDateTime written = QFileInfo(out).lastModified();
        const QString before = contents();
        QCOMPARE(step(), 0);
        QCOMPARE(contents(), before);
        QCOMPARE(QFileInfo(out).lastModified(), written);

        git({"commit", "-q", "--allow-empty", "-m", "second"});
        const QString second = git({"rev-parse", "--short=12", "HEAD"});
        // Makes sure the second commit really happened; otherwise the last check would pass on the
        // old fingerprint.
        QVERIFY(second != first);
        QCOMPARE(step(), 0);
        QVERIFY2(contents().contains("buildCommit = \"" + second + "\""), qPrintable(contents()));
    }

    void localDevBuild_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<bool>("dev");
        QTest::newRow("dev") << "0.0.0-dev" << false << true;
        // The version must equal "0.0.0-dev" exactly; one more character makes it an ordinary
        // version.
        QTest::newRow("dev with suffix") << "0.0.0-dev1" << false << false;
        QTest::newRow("release") << "1.4.2" << false << false;
        QTest::newRow("missing") << QString() << true << false;
    }
    void localDevBuild()
    {
        QFETCH(QString, version);
        QFETCH(bool, absent);
        QFETCH(bool, dev);
        // This overload judges the version passed in, so every row can run whatever kind of build
        // the test itself belongs to.
        QCOMPARE(ProductIdentity::isLocalDevBuild(absent ? std::nullopt : std::optional<QString>(version)), dev);
    }

    void fingerprint_data()
    {
        QTest::addColumn<QString>("commit");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("fingerprint");
        // The form is commit, "@", date. A value such as "__DATE__", a placeholder that was never
        // filled in, counts as empty, so the second row gives "abc@". With both parts empty the
        // result is an empty string rather than a lone "@".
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
        // An unknown client is decided first: whatever the host says, there is nothing to compare
        // with. An empty host facing a known client counts as older instead.
        QTest::newRow("client unknown") << "a@1" << "" << R::unknown;
        QTest::newRow("both empty") << "" << "" << R::unknown;
        QTest::newRow("host empty") << "" << "a@2025-01-01" << R::olderHost;
        QTest::newRow("same") << "a@2025-01-01" << "a@2025-01-01" << R::same;
        QTest::newRow("same without date") << "a@" << "a@" << R::same;
        // When the fingerprints differ, the dates decide and the commits give no order: host
        // 2025-01-01 against client 2025-01-02 is an older host. With equal dates, or a host that
        // has no "@", the answer is only "different".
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
        // The local variable hides the slot of the same name; the qualified call reaches the
        // function under test.
        QCOMPARE(BuildIdentity::relation(host, client), relation);
    }

    void currentBuildHasAFingerprint()
    {
        // Configure-time constants: a build from a git checkout carries commit and date.
        QVERIFY(!BuildIdentity::current().date.isEmpty());
        // Comparing the fingerprint with itself also proves that it is not empty, since two empty
        // ones would give "unknown".
        QCOMPARE(BuildIdentity::relation(BuildIdentity::current().fingerprint(),
                                         BuildIdentity::current().fingerprint()),
                 BuildIdentity::Relation::same);
    }
};

QRVN_TEST(ProductIdentityTest)
} // namespace TestFile_ProductIdentityTest

#include "ProductIdentityTest.moc"
