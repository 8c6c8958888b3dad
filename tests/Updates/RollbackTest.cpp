/*
 * Tests going back to an earlier build, from the bare decision of what to save up to the
 * application's own rollback command. The classes climb in layers: planning works on values alone,
 * the layout moves links, the store copies builds and writes the manifest, the script class runs
 * the installed shell script, and the command class starts the real executable, which hands over
 * to that script. A full rollback saves the old version through a store running as that version,
 * deletes it, adds the next one, makes it current and starts it. The outcome is read from the
 * disk, from exit codes and from the fixture's record of started and ended builds.
 */
#include "DiagProbe.h"
#include "FifoWait.h"
#include "RollbackFixture.h"
#include "TestRegistry.h"
#include "Updates/RollbackPlanner.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_RollbackTest {
namespace {
// Whole seconds in UTC, because the JSON form carries no fraction and a round trip has to compare
// equal. The single-digit 5 shows that the text is padded to "05".
const QDateTime kSaved = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 5), Qt::UTC);

// A value and nothing on disk: the path under /b is not created here. Tests that need another path
// change it in the JSON.
RollbackSnapshot snapshot(const QString &version)
{
    return RollbackSnapshot{version, QStringLiteral("0"), QStringLiteral("/b/") + version, kSaved, std::nullopt};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the members.
QStringList versionsOf(const QList<RollbackSnapshot> &snapshots)
{
    QStringList versions;
    for (const RollbackSnapshot &s : snapshots)
        versions << s.version;
    return versions;
}

// A missing file reads as empty text, which lets QTRY_COMPARE poll for a file that another process
// has yet to write. Where the difference between empty and missing matters, the tests ask
// QFile::exists as well.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Replaces the whole content. The mode is set by chmod after the file is closed, so the umask does
// not narrow it and a file that was already there gets it too. A failed open ends just this
// helper, with the failure recorded.
void writeText(const QString &path, const QByteArray &text, int mode = 0644)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}
}

// The pure decisions of saving and pruning, and the manifest's form of one saved build.
class RollbackPlanningTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void shouldSnapshot_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<bool>("expected");
        // "1.4" and "1.4.0" are the same version, so a missing part counts as zero and this is no
        // upgrade.
        QTest::newRow("same version") << "1.4" << "1.4.0" << QStringList{} << false;
        QTest::newRow("downgrade") << "1.4" << "1.3" << QStringList{} << false;
        QTest::newRow("upgrade, nothing saved") << "1.4" << "1.5" << QStringList{} << true;
        // Equality by value holds for saved copies as well: the "1.4.0" on the list already covers
        // the running "1.4".
        QTest::newRow("upgrade, copy of the same version saved") << "1.4" << "1.5" << QStringList{"1.4.0"} << false;
        QTest::newRow("upgrade, other copies saved") << "1.4" << "1.5" << QStringList{"1.2", "1.3"} << true;
    }
    void shouldSnapshot()
    {
        QFETCH(QString, current);
        QFETCH(QString, incoming);
        QFETCH(QStringList, existing);
        QFETCH(bool, expected);
        QList<RollbackSnapshot> snapshots;
        for (const QString &version : existing)
            snapshots << snapshot(version);
        QCOMPARE(RollbackPlanner::shouldSnapshot(current, incoming, snapshots), expected);
    }

    void prune_data()
    {
        QTest::addColumn<int>("keep");
        QTest::addColumn<QStringList>("dropped");
        // Of 1.3, 1.1 and 1.2 the two highest stay, so 1.1 goes.
        QTest::newRow("keep 2 drops the lowest") << 2 << QStringList{"1.1"};
        QTest::newRow("keep 0 drops all, lowest first") << 0 << QStringList{"1.1", "1.2", "1.3"};
        QTest::newRow("keep 3 drops none") << 3 << QStringList{};
        QTest::newRow("keep 5 drops none") << 5 << QStringList{};
        // A negative count returns the input in its own order, 1.3, 1.1, 1.2, whereas a count of 0
        // returns the same three sorted from the lowest.
        QTest::newRow("negative keep drops all as given") << -1 << QStringList{"1.3", "1.1", "1.2"};
    }
    void prune()
    {
        QFETCH(int, keep);
        QFETCH(QStringList, dropped);
        // Given out of order on purpose: with a sorted list, the rows could not tell a sorted
        // result from an untouched one.
        const QList<RollbackSnapshot> three{snapshot("1.3"), snapshot("1.1"), snapshot("1.2")};
        QCOMPARE(versionsOf(RollbackPlanner::snapshotsToPrune(three, keep)), dropped);
    }

    void snapshotJson()
    {
        RollbackSnapshot saved = snapshot("1.4");
        QJsonObject object = saved.toJson();
        QCOMPARE(object.value("savedAt").toString(), QStringLiteral("2026-03-01T12:00:05Z"));
        // With no successor known the key is left out altogether, and reading the object back must
        // accept that.
        QVERIFY(!object.contains("replacedBy"));
        QCOMPARE(RollbackSnapshot::fromJson(object), saved);
        saved.replacedBy = QStringLiteral("1.5");
        QCOMPARE(RollbackSnapshot::fromJson(saved.toJson()), saved);
        // These four keys are required, and leaving out one of them makes the object unreadable.
        // The key's name is the failure message, so a failing pass of the loop can be told from
        // the others.
        for (const char *key : {"version", "build", "bundlePath", "savedAt"}) {
            QJsonObject missing = saved.toJson();
            missing.remove(QLatin1String(key));
            QVERIFY2(!RollbackSnapshot::fromJson(missing), key);
        }
        // A date that does not parse rejects the entry instead of giving a snapshot with an
        // invalid time. The other keys of this object are still good, as the round trip above
        // showed.
        object.insert("savedAt", "yesterday");
        QVERIFY(!RollbackSnapshot::fromJson(object));
    }
};

// Where builds live, which one runs, and the switch of "current".
class InstallLayoutTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The text becomes a folder name and a word in a launcher script, so separators, the two dot
    // names, quotes and blanks are refused.
    void versionText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "1.4.2" << true;
        QTest::newRow("letters, dash, underscore") << "2.0-beta_1" << true;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("slash") << "../1.4" << false;
        QTest::newRow("quote") << "1.4'2" << false;
        QTest::newRow("space") << "1.4 2" << false;
        QTest::newRow("empty") << "" << false;
        // In a regular expression "$" also matches before a final line feed, so a check built on
        // it alone would let this text through.
        QTest::newRow("newline") << "1.4\n" << false;
    }
    void versionText()
    {
        QFETCH(QString, text);
        QFETCH(bool, safe);
        QCOMPARE(InstallLayout::isSafeVersionText(text), safe);
    }

    void runningBuild()
    {
        RollbackFixture install(QStringLiteral("layout-running"));
        install.addVersion(QStringLiteral("1.4"));
        QCOMPARE(install.layoutRunning(QStringLiteral("1.4")).runningVersionDir(),
                 std::optional<QString>(install.data + QStringLiteral("/versions/1.4")));
        // Run through "current", the build is still the version folder's.
        QVERIFY(install.layoutRunning(QStringLiteral("1.4")).switchCurrent(QStringLiteral("1.4")));
        // The path goes through the link, yet the answer has to name the folder behind it;
        // otherwise a build started from "current" would not know its version.
        QCOMPARE(InstallLayout(install.data, install.data + QStringLiteral("/current/quorvane")).runningVersionDir(),
                 std::optional<QString>(install.data + QStringLiteral("/versions/1.4")));
        // A build tree is not part of the layout.
        QCOMPARE(InstallLayout(install.data, QStringLiteral(QRVN_FAKE_BUILD)).runningVersionDir(), std::nullopt);
        // With no executable named, the test's own process counts as running outside the layout.
        QCOMPARE(InstallLayout(install.data).runningVersionDir(), std::nullopt);
    }

    void switchCurrent()
    {
        RollbackFixture install(QStringLiteral("layout-switch"));
        install.addVersion(QStringLiteral("1.4"));
        install.addVersion(QStringLiteral("1.5"));
        const InstallLayout layout(install.data);
        QVERIFY(layout.switchCurrent(QStringLiteral("1.4")));
        // The second switch meets a link that already exists and has to replace it, where a bare
        // symlink call would fail.
        QVERIFY(layout.switchCurrent(QStringLiteral("1.5")));
        QCOMPARE(QFile::symLinkTarget(layout.currentLink()), install.data + QStringLiteral("/versions/1.5"));
        // symLinkTarget() above gives an absolute path whatever the link holds, so readlink
        // fetches the raw text to show that the link is relative. readlink writes no terminator;
        // the zeroed array and the byte held back supply it.
        char target[256] = {};
        QVERIFY(::readlink(QFile::encodeName(layout.currentLink()).constData(), target, sizeof target - 1) > 0);
        QCOMPARE(QString::fromLocal8Bit(target), QStringLiteral("versions/1.5"));
        QCOMPARE(layout.currentVersion(), std::optional<QString>(QStringLiteral("1.5")));
        QString error;
        // A version without a build is refused before the link is touched, so "current" still
        // names 1.5 afterwards.
        QVERIFY(!layout.switchCurrent(QStringLiteral("1.9"), &error));
        QVERIFY(error.startsWith(QStringLiteral("no build at ")));
        // versions/.. does exist as a folder, so it is the name that has to be refused here.
        QVERIFY(!layout.switchCurrent(QStringLiteral(".."), &error));
        QCOMPARE(layout.currentVersion(), std::optional<QString>(QStringLiteral("1.5")));
        // The exact list, hidden entries included, would show a temporary link left behind by one
        // of the switches or by the refused calls.
        QCOMPARE(QDir(install.data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"current", "versions"}));
    }

    // The command link is made where nothing stands and never replaces what does.
    void userCommand()
    {
        RollbackFixture install(QStringLiteral("layout-command"));
        const InstallLayout layout(install.data);
        // This path does not depend on the fixture, so it outlives one. The test clears it first
        // and again at the end, so that neither an earlier run nor this one decides what another
        // finds.
        const QString command = InstallLayout::userCommandPath();
        QFile::remove(command);
        QVERIFY(layout.linkUserCommand());
        // The command points through "current" and not at a version folder, so a later switch
        // needs no new link.
        QCOMPARE(QFileInfo(command).symLinkTarget(), install.data + QStringLiteral("/current/quorvane"));
        // Finding its own link already in place counts as success, so the call can be repeated.
        QVERIFY(layout.linkUserCommand());
        QFile::remove(command);
        // A file of the user's own stands at the path now: the call must report failure and leave
        // the content alone.
        writeText(command, "#!/bin/sh\necho mine\n", 0755);
        QVERIFY(!layout.linkUserCommand());
        QCOMPARE(readText(command), QStringLiteral("#!/bin/sh\necho mine\n"));
        QFile::remove(command);
    }
};

// Saving replaced builds, the manifest, and starting the launcher.
class RollbackStoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void updatesKeepTheTwoHighest()
    {
        RollbackFixture install(QStringLiteral("store-chain"));
        const QString prefs = install.data + QStringLiteral("/../defaults.json");
        const QStringList chain{"1.4", "1.5", "1.6", "1.7"};
        // The bound leaves out the last version, which has no successor: the passes save 1.4 for
        // 1.5, 1.5 for 1.6 and 1.6 for 1.7.
        for (qsizetype i = 0; i + 1 < chain.size(); ++i) {
            install.addVersion(chain.at(i));
            // The preferences change before each save, so the text later read from a saved copy
            // tells which version it was taken with.
            writeText(prefs, QByteArray("{\"run\": \"") + chain.at(i).toUtf8() + "\"}");
            QRVNRollbackStore store = install.store(chain.at(i), prefs);
            const auto saved = store.snapshotCurrentBuild(chain.at(i + 1));
            QVERIFY(saved);
            QCOMPARE(saved->replacedBy, std::optional<QString>(chain.at(i + 1)));
            // The version stands twice in the path: an outer folder for the version and, inside
            // it, the copied build under the same name.
            QCOMPARE(saved->bundlePath, install.rollbackDir() + "/" + chain.at(i) + "/" + chain.at(i));
            // The coordinator asks again before installing: nothing more is saved.
            QVERIFY(!store.snapshotCurrentBuild(chain.at(i + 1)));
        }
        QRVNRollbackStore store = install.store(QStringLiteral("1.7"), prefs);
        // Three builds were saved and two are kept, so 1.4, the lowest, is gone. The rest is
        // listed from the lowest up.
        QCOMPARE(versionsOf(store.availableSnapshots()), QStringList({"1.5", "1.6"}));
        const QString dir = install.rollbackDir();
        // Pruning takes the copy and its preferences file but leaves the outer folder, now empty.
        // The checks for 1.6 below show that the kept ones still have both.
        QVERIFY(QFileInfo(dir + "/1.4").isDir());
        QVERIFY(QDir(dir + "/1.4").isEmpty());
        QVERIFY(!QFile::exists(dir + "/prefs-1.4.json"));
        QCOMPARE(readText(dir + "/prefs-1.6.json"), QStringLiteral("{\"run\": \"1.6\"}"));
        QVERIFY(QFileInfo(dir + "/1.6/1.6/quorvane").isExecutable());
        QVERIFY(QFileInfo(dir + "/quorvane-rollback.sh").isExecutable());

        const QString manifest = readText(dir + "/manifest.json");
        // The order of the keys is compared in the raw text, because a parsed QJsonObject does not
        // keep the order of the file.
        QVERIFY(manifest.indexOf("\"bundleIdentifier\"") < manifest.indexOf("\"installedAppPath\""));
        QVERIFY(manifest.indexOf("\"installedAppPath\"") < manifest.indexOf("\"snapshots\""));
        const QJsonObject object = QJsonDocument::fromJson(manifest.toUtf8()).object();
        // This names the build that ran during the last save, 1.6, and not the incoming 1.7.
        QCOMPARE(object.value("installedAppPath").toString(), install.data + QStringLiteral("/versions/1.6"));
        QCOMPARE(object.value("bundleIdentifier").toString(), QStringLiteral("com.tolquast.quorvane"));
        QCOMPARE(object.value("snapshots").toArray().size(), 2);
        // UTC in whole seconds with a "Z". The anchors rule out a fraction or an offset such as
        // "+00:00".
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")
                    .match(object.value("snapshots").toArray().first().toObject().value("savedAt").toString())
                    .hasMatch());
    }

    void notSaved_data()
    {
        QTest::addColumn<QString>("executable"); // empty: the version's own
        QTest::addColumn<QString>("incoming");
        // Version 1.5 would be an upgrade worth saving, so the place of the executable is the one
        // reason to refuse here.
        QTest::newRow("running outside the layout") << QStringLiteral(QRVN_FAKE_BUILD) << "1.5";
        QTest::newRow("same version offered") << "" << "1.4.0";
        QTest::newRow("downgrade offered") << "" << "1.3";
    }
    void notSaved()
    {
        QFETCH(QString, executable);
        QFETCH(QString, incoming);
        RollbackFixture install(QStringLiteral("store-not-saved"));
        install.addVersion(QStringLiteral("1.4"));
        // Built by hand because the fixture's store() runs from the version's own folder, while
        // the first row needs an executable elsewhere.
        QRVNRollbackStore store(InstallLayout(install.data, executable.isEmpty() ? install.executable("1.4") : executable),
                                {QStringLiteral("1.4"), QStringLiteral("0"), QStringLiteral("id"), QString()});
        QVERIFY(!store.snapshotCurrentBuild(incoming));
        // A refused save must not leave a manifest behind that lists nothing.
        QVERIFY(!QFile::exists(install.rollbackDir() + "/manifest.json"));
    }

    // A damaged manifest is kept aside; the copies it listed are found again on disk.
    void damagedManifestRebuilt()
    {
        RollbackFixture install(QStringLiteral("store-damaged"));
        install.addVersion(QStringLiteral("1.4"));
        QVERIFY(install.store(QStringLiteral("1.4")).snapshotCurrentBuild(QStringLiteral("1.5")));
        // Cut off in the middle of the array, as a half-written file would be, so it does not
        // parse.
        writeText(install.rollbackDir() + "/manifest.json", "{\"snapshots\": [");
        install.addVersion(QStringLiteral("1.5"));
        QRVNRollbackStore store = install.store(QStringLiteral("1.5"));
        // Asking for the list is enough to find 1.4 again, though the manifest no longer names it;
        // no save has to come first.
        QCOMPARE(versionsOf(store.availableSnapshots()), QStringList({"1.4"}));
        QVERIFY(store.snapshotCurrentBuild(QStringLiteral("1.6")));
        // The damaged text is kept byte for byte under another name, and the new manifest lists
        // both the rediscovered copy and the one just saved.
        QCOMPARE(readText(install.rollbackDir() + "/manifest.json.bad"), QStringLiteral("{\"snapshots\": ["));
        QCOMPARE(versionsOf(store.availableSnapshots()), QStringList({"1.4", "1.5"}));
    }

    // A FIFO at the manifest's name reads as a damaged manifest: the question every launch
    // asks before its first window must not wait for a writer, and the next save puts the
    // FIFO aside.
    void fifoManifestReadsAsDamaged()
    {
        RollbackFixture install(QStringLiteral("store-fifo"));
        install.addVersion(QStringLiteral("1.4"));
        QVERIFY(install.store(QStringLiteral("1.4")).snapshotCurrentBuild(QStringLiteral("1.5")));
        const QString manifest = install.rollbackDir() + "/manifest.json";
        // mkfifo fails when the name is taken, so the good manifest has to go first.
        QVERIFY(QFile::remove(manifest));
        QCOMPARE(::mkfifo(QFile::encodeName(manifest).constData(), 0600), 0);
        install.addVersion(QStringLiteral("1.5"));
        QRVNRollbackStore store = install.store(QStringLiteral("1.5"));
        QStringList available;
        // Opening a FIFO for reading blocks until some process opens it for writing, so a plain
        // open would hang the call. The helper turns that hang into a failed check.
        QVERIFY2(FifoWait::returnsWithin([&] { available = versionsOf(store.availableSnapshots()); }, {manifest}),
                 "the store waited for a writer on the FIFO");
        QCOMPARE(available, QStringList({"1.4"}));
        // The inner check returns just from the lambda. The outer one judges whether the call came
        // back in time, so both are needed.
        QVERIFY(FifoWait::returnsWithin([&] { QVERIFY(store.snapshotCurrentBuild(QStringLiteral("1.6"))); }, {manifest}));
        // isFile() is false for a FIFO, so this shows that a regular file has taken its place.
        QVERIFY(QFileInfo(manifest).isFile());
        QCOMPARE(versionsOf(store.availableSnapshots()), QStringList({"1.4", "1.5"}));
    }

    // Whatever a manifest says, only copies inside the folder are ever deleted, and a
    // version that is no plain name is never offered.
    void manifestCannotReachOutside()
    {
        RollbackFixture install(QStringLiteral("store-outside"));
        const QString outside = install.data + QStringLiteral("/../precious");
        QDir().mkpath(outside);
        writeText(outside + "/file", "keep");
        QDir().mkpath(install.rollbackDir());
        QJsonArray listed{snapshot("1.0").toJson(), snapshot("1.1").toJson()};
        // at() returns a copy, so the entry is taken out, changed and written back by index.
        QJsonObject first = listed.at(0).toObject();
        first.insert("bundlePath", outside);
        listed[0] = first;
        QJsonObject odd = snapshot("../1.2").toJson();
        odd.insert("bundlePath", outside);
        listed.append(odd);
        writeText(install.rollbackDir() + "/manifest.json",
                  QJsonDocument(QJsonObject{{"installedAppPath", "x"}, {"bundleIdentifier", "id"}, {"snapshots", listed}})
                      .toJson());
        QRVNRollbackStore before = install.store(QStringLiteral("1.3"));
        // The three entries fail in different ways. 1.0 points at a folder that exists, though
        // outside, and is still offered; 1.1 points at /b/1.1, where the test put nothing;
        // "../1.2" is no plain version name.
        QCOMPARE(versionsOf(before.availableSnapshots()), QStringList({"1.0"}));
        install.addVersion(QStringLiteral("1.3"));
        // Saving is the step that may prune. 1.0 is the lowest version listed and points outside,
        // so the file there must survive a save that would drop it.
        QVERIFY(install.store(QStringLiteral("1.3")).snapshotCurrentBuild(QStringLiteral("1.4")));
        QCOMPARE(readText(outside + "/file"), QStringLiteral("keep"));
    }

    void snapshotFailureReported()
    {
        RollbackFixture install(QStringLiteral("store-failure"));
        install.addVersion(QStringLiteral("1.4"));
        QDir().mkpath(install.rollbackDir());
        // With a file in the folder's place the folder cannot be made. Unlike taking away
        // permissions, this also fails for a root user.
        writeText(install.rollbackDir() + "/1.4", "a file where the version folder belongs");
        QVERIFY(!install.store(QStringLiteral("1.4")).snapshotCurrentBuild(QStringLiteral("1.5")));
        const QList<DiagEvent> events = DiagProbe::eventsOfKind(QStringLiteral("rollback_snapshot_failed"));
        QVERIFY(!events.isEmpty());
        // Just the start is compared, as the rest is the reason given for this failure.
        QVERIFY(events.last().message().startsWith(QStringLiteral("could not snapshot the current build: ")));
        QCOMPARE(events.last().details().value("version"), QStringLiteral("1.4"));
        // The manifest must not list a build that was not copied, so a failed first save writes
        // none.
        QVERIFY(!QFile::exists(install.rollbackDir() + "/manifest.json"));
    }

    void backgroundSnapshot()
    {
        RollbackFixture install(QStringLiteral("store-background"));
        install.addVersion(QStringLiteral("1.4"));
        QRVNRollbackStore store = install.store(QStringLiteral("1.4"));
        // The outer optional tells whether the callback has run, the inner one whether a build was
        // saved. With a single one, "not finished yet" and "finished without saving" would look
        // alike.
        std::optional<std::optional<RollbackSnapshot>> result;
        QThread *completedOn = nullptr;
        QObject context;
        // The context object lives in the test's thread, and that is where the callback has to
        // run. The lambda writes to locals of this function, which is sound because the wait below
        // keeps them alive.
        store.snapshotCurrentBuildInBackground(QStringLiteral("1.5"), &context, [&](const auto &saved) {
            result = saved;
            completedOn = QThread::currentThread();
        });
        // The wait also runs the event loop, without which a callback queued to this thread would
        // not arrive. Copying a build can take a while, hence a limit above the default.
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
        QVERIFY(result->has_value());
        QCOMPARE(completedOn, QThread::currentThread());
    }

    // The launcher hands the script its words exactly, also from a folder with a quote in
    // its name; a terminal opens it where there is one, else it runs on its own.
    void launcher_data()
    {
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("withPrefs");
        QTest::newRow("in a terminal") << true << false;
        QTest::newRow("no terminal, with preferences") << false << true;
    }
    void launcher()
    {
        QFETCH(bool, terminal);
        QFETCH(bool, withPrefs);
        // The fixture's name becomes part of the script's path, so the blanks and the quote in it
        // have to survive the quoting in the launcher.
        RollbackFixture install(QStringLiteral("it's a store"));
        const QString tools = TestHome::makeDir(QStringLiteral("launcher-tools"));
        const QString seen = tools + "/seen.txt";
        QFile::remove(seen);
        const QString stub = tools + "/stub-rollback.sh";
        // Stands in for the rollback script: it writes its own path and its arguments one to a
        // line in angle brackets, so a split or empty word would show. "ran" goes to standard
        // output, which is how the log is checked.
        writeText(stub, "#!/bin/bash\nfor w in \"$0\" \"$@\"; do printf '<%s>\\n' \"$w\"; done >> \"" +
                            seen.toUtf8() + "\"\necho ran\n");
        // The tools folder may still hold the terminal from the other row, and the row without one
        // must not find it.
        QFile::remove(tools + "/x-terminal-emulator");
        // The stub terminal notes its arguments and runs the second one, the launcher's path after
        // "-e". It throws the output away, so "ran" cannot reach a log by this way.
        if (terminal)
            writeText(tools + "/x-terminal-emulator",
                      "#!/bin/bash\nprintf '[%s]\\n' \"$@\" > \"" + tools.toUtf8() + "/terminal-args\"\nexec \"$2\" > /dev/null\n", 0755);
        QFile::remove(tools + "/setsid");
        // PATH will hold just this folder, so setsid has to be reachable from here. The stubs name
        // bash by its full path and use its builtins, so they need nothing more.
        QFile::link(QStringLiteral("/usr/bin/setsid"), tools + "/setsid");
        const QByteArray path = qgetenv("PATH");
        // With the tools folder as the whole PATH, a terminal installed on the machine cannot be
        // found and opened.
        qputenv("PATH", tools.toUtf8());
        auto restore = qScopeGuard([&] { qputenv("PATH", path); });

        QRVNRollbackStore store = install.store(QStringLiteral("1.6"), QString(), stub);
        const RollbackSnapshot target = snapshot("1.4.2");
        QVERIFY(store.launchRollback(target, withPrefs));
        // PATH is set back as soon as the launch is over, and the guard is released since its work
        // is done. It serves the early return of a failed check above.
        restore.dismiss();
        qputenv("PATH", path);

        const QString dir = install.rollbackDir();
        const QString script = dir + "/quorvane-rollback.sh";
        // The words are in single quotes, so a quote in the path has to close the string, add an
        // escaped quote and open it again: it's becomes 'it'\''s'.
        QCOMPARE(readText(dir + "/run-rollback.command"),
                 QStringLiteral("#!/bin/bash\n# Written by Quorvane. Safe to delete.\nexec '") +
                     QString(script).replace("'", "'\\''") + QStringLiteral("' '--yes' '--to' '1.4.2'") +
                     (withPrefs ? QStringLiteral(" '--with-prefs'") : QString()));
        QVERIFY(QFileInfo(dir + "/run-rollback.command").isExecutable());
        // The first word is $0. It names the script in the Rollback folder and not the stub in the
        // tools folder, so the launch installed a copy and ran that.
        QStringList expected{"<" + script + ">", "<--yes>", "<--to>", "<1.4.2>"};
        if (withPrefs)
            expected << "<--with-prefs>";
        // The script runs on its own after launchRollback has returned, so its file is polled for.
        QTRY_COMPARE(readText(seen).split('\n', Qt::SkipEmptyParts), expected);
        if (terminal) {
            QCOMPARE(readText(tools + "/terminal-args"), "[-e]\n[" + dir + "/run-rollback.command]\n");
            // In a terminal the user sees the output, so no log is written; without one, the log
            // is the place where "ran" turns up.
            QVERIFY(!QFile::exists(dir + "/rollback.log"));
        } else {
            QTRY_COMPARE(readText(dir + "/rollback.log"), QStringLiteral("ran\n"));
        }
    }

    void launcherRefused()
    {
        RollbackFixture install(QStringLiteral("store-refused"));
        // A version that is no plain name never reaches a launcher.
        QRVNRollbackStore store = install.store(QStringLiteral("1.6"));
        // The version would end the launcher's quoted word and begin a new command. It has to be
        // refused before the launcher file is written, which the next check confirms.
        QVERIFY(!store.launchRollback(snapshot("1.4'; rm -rf ~; '"), false));
        QVERIFY(!QFile::exists(install.rollbackDir() + "/run-rollback.command"));
        // Without the script in the application and none installed, nothing starts.
        RollbackFixture bare(QStringLiteral("store-no-script"));
        // The script source does not exist and this fresh folder has no copy from earlier, so
        // there is nothing to run.
        QRVNRollbackStore without = bare.store(QStringLiteral("1.6"), QString(), bare.data + "/no-such-resource");
        QVERIFY(!without.launchRollback(snapshot("1.4"), false));
        QVERIFY(!QFile::exists(bare.rollbackDir() + "/run-rollback.command"));
    }
};

// The installed rollback script against a real installation with running builds.
class RollbackScriptTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rollsBackAndRestarts()
    {
        RollbackFixture install(QStringLiteral("script-run"));
        // Under the test's home and outside the installation folder: the script writes the
        // preferences back to where they were saved from.
        const QString prefs = TestHome::path() + QStringLiteral("/.config/com.tolquast.quorvane.defaults.json");
        QDir().mkpath(QFileInfo(prefs).absolutePath());
        writeText(prefs, "{\"era\": \"1.4\"}");
        install.addVersion(QStringLiteral("1.4"));
        // Saved while the file says 1.4, and changed to 1.5 further down, so the text found at the
        // end shows which of the two the script left.
        QVERIFY(install.store(QStringLiteral("1.4"), prefs).snapshotCurrentBuild(QStringLiteral("1.5")));
        // The update replaced 1.4 entirely.
        QVERIFY(QDir(install.data + "/versions/1.4").removeRecursively());
        install.addVersion(QStringLiteral("1.5"));
        QVERIFY(InstallLayout(install.data).switchCurrent(QStringLiteral("1.5")));
        writeText(prefs, "{\"era\": \"1.5\"}");
        const qint64 running = install.start(QStringLiteral("1.5"));

        QProcess script;
        // Nobody is there to answer a question, so --yes has to be among the words.
        script.start(QStringLiteral("/bin/bash"), {install.rollbackDir() + "/quorvane-rollback.sh", "--yes", "--to",
                                                     "1.4", "--with-prefs"});
        // The script itself gives the running build 15 s to quit: the limit here is well
        // beyond it, so that on a loaded machine a failure is the script's own message.
        QVERIFY(script.waitForFinished(90000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());

        // The fake build writes this line itself when it ends, which a SIGKILL would not have
        // allowed. Its presence shows that the script asked the build to quit.
        QVERIFY(install.recordLines().contains("terminated " + QString::number(running) + " " +
                                               install.executable("1.5")));
        QCOMPARE(InstallLayout(install.data).currentVersion(), std::optional<QString>(QStringLiteral("1.4")));
        // The folder of 1.4 was deleted above, so an executable here was brought back from the
        // saved copy.
        QVERIFY(QFileInfo(install.executable("1.4")).isExecutable());
        QCOMPARE(readText(prefs), QStringLiteral("{\"era\": \"1.4\"}"));
        // The restarted build writes its line in its own time, perhaps after the script has
        // exited, so the last line is polled before its path is compared.
        QTRY_VERIFY(install.recordLines().last().startsWith("started "));
        QVERIFY(install.recordLines().last().endsWith(" " + install.executable("1.4")));
    }

    void refuses_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QString>("error");
        QTest::newRow("not a version") << QStringList{"--yes", "--to", "../x"} << "error: not a version: ../x";
        // The message goes on with a folder that differs between runs, so the row holds just the
        // part before it.
        QTest::newRow("nothing saved") << QStringList{"--yes", "--to", "1.2"}
                                       << "error: Quorvane 1.2 is neither installed nor saved in";
        // 1.5 is installed, so the version itself can be found; what is missing is a set of
        // preferences saved with it.
        QTest::newRow("no preferences saved") << QStringList{"--yes", "--to", "1.5", "--with-prefs"}
                                              << "error: no preferences were saved with Quorvane 1.5";
        QTest::newRow("unknown word") << QStringList{"--bogus"} << "error: unknown option: --bogus";
        // An empty value must not pass for an option left out, or the script could pick a version
        // by itself. Both spellings, two words and one with "=", take their own way through the
        // parser.
        QTest::newRow("empty target") << QStringList{"--yes", "--to", ""} << "error: --to needs a version";
        QTest::newRow("empty target, one word") << QStringList{"--yes", "--to="} << "error: --to needs a version";
        QTest::newRow("empty download") << QStringList{"--yes", "--download", ""}
                                        << "error: --download needs a version";
        QTest::newRow("empty download, one word") << QStringList{"--yes", "--download="}
                                                  << "error: --download needs a version";
    }
    void refuses()
    {
        QFETCH(QStringList, words);
        QFETCH(QString, error);
        RollbackFixture install(QStringLiteral("script-refuses"));
        // A saved build stands ready: a refused call must not fall back on it.
        install.addVersion(QStringLiteral("1.4"));
        // Leaves 1.4 saved but not installed and 1.5 current and running, so a rollback carried
        // out by mistake would show in one of the last three checks.
        QVERIFY(install.store(QStringLiteral("1.4")).snapshotCurrentBuild(QStringLiteral("1.5")));
        QVERIFY(QDir(install.data + "/versions/1.4").removeRecursively());
        install.addVersion(QStringLiteral("1.5"));
        QVERIFY(InstallLayout(install.data).switchCurrent(QStringLiteral("1.5")));
        install.store(QStringLiteral("1.5")).installScript();
        const qint64 running = install.start(QStringLiteral("1.5"));
        QProcess script;
        script.start(QStringLiteral("/bin/bash"), QStringList{install.rollbackDir() + "/quorvane-rollback.sh"} + words);
        QVERIFY(script.waitForFinished(30000));
        // Exit code 1 by itself would not tell a wrong option from some other failure, so the
        // message is compared too.
        QCOMPARE(script.exitCode(), 1);
        QVERIFY2(QString::fromUtf8(script.readAllStandardError()).contains(error), qPrintable(error));
        // The refusal has to come before the first change: the build still runs, "current" still
        // names 1.5, and 1.4 was not put back.
        QVERIFY(install.runningPids().contains(running));
        QCOMPARE(InstallLayout(install.data).currentVersion(), std::optional<QString>(QStringLiteral("1.5")));
        QVERIFY(!QFileInfo::exists(install.executable("1.4")));
    }
};

// The executable's rollback command: the installed script replaces the process.
class RollbackCommandTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void runsTheScript_data()
    {
        QTest::addColumn<QString>("word");
        QTest::newRow("rollback") << "rollback";
        QTest::newRow("--rollback") << "--rollback";
    }
    void runsTheScript()
    {
        QFETCH(QString, word);
        const QString xdg = TestHome::makeDir(QStringLiteral("command-") + word);
        RollbackFixture install(QStringLiteral("command-") + word);
        Q_UNUSED(install);
        QProcess command;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Sends the application's data to a folder of this test. The change is made to a copy of
        // the environment, so the test process keeps its own.
        env.insert("XDG_DATA_HOME", xdg);
        command.setProcessEnvironment(env);
        // A word with a blank and a quote arrives whole: no shell sees it.
        command.start(QStringLiteral(QRVN_APP_EXECUTABLE), {word, "--to", "1.4 2'x"});
        QVERIFY(command.waitForFinished(20000));
        // The script's exit code reaches the caller as the command's own, and its message arrives
        // on the command's standard error.
        QCOMPARE(command.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(command.readAllStandardError()).trimmed(),
                 QStringLiteral("error: not a version: 1.4 2'x"));
        const QString data = QDir(xdg).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        // The command put the script in place before running it, although the call itself was then
        // refused.
        QVERIFY(QFileInfo(xdg + "/" + data + "/Rollback/quorvane-rollback.sh").isExecutable());
    }

    // A real rollback through the command: the saved build and its preferences come back.
    void rollsBack()
    {
        const QString xdg = TestHome::makeDir(QStringLiteral("command-real"));
        // Has to come before the environment is copied below: the constructor sets the record
        // variable, and the builds that the script starts later need it to report here.
        RollbackFixture install(QStringLiteral("command-real-record"));
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", xdg);
        probe.setProcessEnvironment(env);
        // Asking for help changes no build, but it makes the application create its data folder,
        // whose name the test has to learn.
        probe.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"rollback", "--help"});
        QVERIFY(probe.waitForFinished(20000));
        const QString flavour = QDir(xdg).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        QVERIFY(!flavour.isEmpty());
        // From here on the fixture works on the folder the application uses. The record file keeps
        // its first path, which the environment already carries.
        install.data = xdg + "/" + flavour;
        install.addVersion(QStringLiteral("1.4.2"));
        // Saved from a store with no preferences path, so there is a build to go back to but no
        // preferences with it.
        QVERIFY(install.store(QStringLiteral("1.4.2")).snapshotCurrentBuild(QStringLiteral("1.5")));
        QVERIFY(QFile::copy(install.rollbackDir() + "/manifest.json", install.rollbackDir() + "/kept"));
        QDir(install.data + "/versions/1.4.2").removeRecursively();
        install.addVersion(QStringLiteral("1.5"));
        QVERIFY(InstallLayout(install.data).switchCurrent(QStringLiteral("1.5")));
        const qint64 running = install.start(QStringLiteral("1.5"));
        // Saved without a preferences file: --with-prefs is refused, the build stays.
        QProcess command;
        command.setProcessEnvironment(env);
        command.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"rollback", "--yes", "--to", "1.4.2"});
        QVERIFY(command.waitForFinished(90000));
        QVERIFY2(command.exitCode() == 0, command.readAllStandardError().constData());
        // The old build has written its ending by the time the command returns, so no polling is
        // needed here.
        QVERIFY(!install.runningPids().contains(running));
        QCOMPARE(InstallLayout(install.data).currentVersion(), std::optional<QString>(QStringLiteral("1.4.2")));
        // The restart is reported by the new build itself and may come after the command has
        // ended.
        QTRY_VERIFY(install.recordLines().last().endsWith(" " + install.executable("1.4.2")));
    }

    void scriptUnusable_data()
    {
        QTest::addColumn<bool>("folderBlocked"); // a file where the folder belongs: nothing installs
        QTest::newRow("missing") << true;
        QTest::newRow("not executable") << false;
    }
    void scriptUnusable()
    {
        QFETCH(bool, folderBlocked);
        // The bool becomes 1 or 0 in the name, which gives the two rows separate folders.
        const QString xdg = TestHome::makeDir(QStringLiteral("command-unusable-%1").arg(folderBlocked));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", xdg);
        QProcess probe;
        probe.setProcessEnvironment(env);
        // Run for the data folder's name. What it installs under Rollback is removed again below.
        probe.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"rollback", "--help"});
        QVERIFY(probe.waitForFinished(20000));
        const QString flavour = QDir(xdg).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
        const QString rollback = xdg + "/" + flavour + "/Rollback";
        const QString script = rollback + "/quorvane-rollback.sh";
        // The script the probe left must go; otherwise the command would find a working copy and
        // neither row would meet its failure.
        QDir(rollback).removeRecursively();
        // A file in the folder's place keeps the script from being installed, so the command finds
        // none. In the other row a folder bears the script's name: the path exists, but executing
        // it fails.
        if (folderBlocked) {
            writeText(rollback, "not a folder");
        } else {
            // A folder where the script belongs cannot be replaced or run.
            QDir().mkpath(script);
        }
        QProcess command;
        command.setProcessEnvironment(env);
        command.start(QStringLiteral(QRVN_APP_EXECUTABLE), {"rollback", "--yes"});
        QVERIFY(command.waitForFinished(20000));
        QCOMPARE(command.exitCode(), 1);
        const QString err = QString::fromUtf8(command.readAllStandardError());
        if (folderBlocked) {
            // The expected path is compared in full, while the address is checked just by its
            // beginning and its query.
            QVERIFY2(err.startsWith("error: the rollback script is missing.\nExpected it at: " + script +
                                    "\nReinstall Quorvane, or fetch a previous build from http"),
                     qPrintable(err));
            QVERIFY(err.contains("/releases/?channel="));
        } else {
            // Executing a folder fails with EACCES, whose system text is "Permission denied". The
            // command reports that and exits with 1 instead of going on as if the script had run.
            QCOMPARE(err, "error: could not run " + script + ": Permission denied\n");
        }
    }
};

QRVN_TEST(RollbackPlanningTest)
QRVN_TEST(InstallLayoutTest)
QRVN_TEST(RollbackStoreTest)
QRVN_TEST(RollbackScriptTest)
QRVN_TEST(RollbackCommandTest)
} // namespace TestFile_RollbackTest

#include "RollbackTest.moc"
