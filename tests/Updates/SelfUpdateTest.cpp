/*
 * Exercises the path of a signed update from feed to relaunch, and the points at which it must
 * stop. A loopback server plays scripted replies to a real driver, whose callbacks go to the real
 * coordinator; the tests then read the installed version folders, the "current" link, the logged
 * events and the number of requests. The rollback script is run as a real process against the same
 * kind of server, and the coordinator's timing is tested apart with a fake driver. Server, driver
 * and coordinator share the test's thread, so waits have to keep the event loop running. Event
 * counts and user defaults outlive a single test, which is why tests compare with a count taken
 * beforehand and remove what they set.
 */
#include "DiagProbe.h"
#include "FileSizeLimit.h"
#include "Platform/InstallLayout.h"
#include "Platform/Relaunch.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "RollbackFixture.h"
#include "ScriptedDialogPresenter.h"
#include "TestRegistry.h"
#include "UpdateTestKit.h"
#include "Updates/QRVNUpdateCoordinator.h"
#include "Updates/QRVNUpdater.h"
#include "Updates/SignedUpdateDriver.h"
#include "Updates/UpdateKey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestFile_SelfUpdateTest {
using namespace UpdateTestKit;

namespace {
// Everything a cycle left in versions/ besides the version folders.
QStringList leftovers(const QString &versions)
{
    // Names with a leading dot are hidden on Unix, so without QDir::Hidden the listing would omit
    // the very entries the filter looks for. A missing folder also gives an empty list, so an
    // empty result alone does not prove that the folder exists.
    return QDir(versions).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter(QRegularExpression("^\\."));
}

// Gives the permission bits, including setuid, setgid and sticky, without the file type. A failed
// stat gives -1, which cannot equal an expected mode such as 0755, so a missing file fails the
// comparison instead of passing by chance.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A coordinator whose gate opens at once: no agents, the owner long away, no host.
void openGate(QRVNUpdateCoordinator &coordinator)
{
    // Replaces all three questions the gate asks, so the state of the computer running the tests
    // has no say. An idle time of 1000 counts as away, while the tests below use 1 and 3 for an
    // owner still at work. The notice callback is silenced too, so a test that collects notices
    // must set its own after this call.
    coordinator.agentsProvider = [] { return QList<AgentActivity>(); };
    coordinator.userIdleProvider = [] { return 1000.0; };
    coordinator.hostModeRunningProvider = [] { return false; };
    coordinator.notify = [](const QString &, const QString &, const QString &) {};
}

// The real coordinator, noting any callback that reaches it off the main thread: the
// payload is checked on a thread of its own, its outcome must not be.
struct MainThreadCoordinator : QRVNUpdateCoordinator
{
    using QRVNUpdateCoordinator::QRVNUpdateCoordinator;
    // Filled only when the rule is broken, so an empty list at the end of a cycle is the passing
    // result.
    QStringList offMainThread;
    void note(const char *callback)
    {
        // The application object's thread is taken as the main thread. A breach is recorded, not
        // checked on the spot, because the test macros leave with a bare return, which does not
        // fit callbacks that return a value.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            offMainThread << QString::fromLatin1(callback);
    }
    // Like the other overrides, it notes the thread first and then forwards unchanged, so the
    // cycle is decided by the real coordinator and not by this subclass.
    std::optional<UpdateError> vetUpdate(const UpdateItem &item) override
    {
        note("vetUpdate");
        return QRVNUpdateCoordinator::vetUpdate(item);
    }
    void updateExtracted(const UpdateItem &item) override
    {
        note("updateExtracted");
        QRVNUpdateCoordinator::updateExtracted(item);
    }
    bool installOnQuit(const UpdateItem &item, std::function<void()> installNow) override
    {
        note("installOnQuit");
        return QRVNUpdateCoordinator::installOnQuit(item, std::move(installNow));
    }
    void updateCycleFinished(const std::optional<UpdateError> &error) override
    {
        note("updateCycleFinished");
        QRVNUpdateCoordinator::updateCycleFinished(error);
    }
};

// A second process that holds the host lock, as host mode does while it runs.
struct HeldHostLock
{
    QProcess holder;
    HeldHostLock()
    {
        const QString config = ProductIdentity::current().configDirPath();
        // flock creates the lock file if needed but not the folder around it, so the folder has to
        // exist first.
        QDir().mkpath(config);
        // flock takes the exclusive lock and then runs sleep under it, so the lock lasts as long
        // as the command does. The 60 seconds bound the hold even if nobody ends it.
        holder.start(QStringLiteral("flock"), {"-x", config + "/host.lock", "sleep", "60"});
        holder.waitForStarted();
        // waitForStarted tells only that the process runs, not that it has the lock yet. Polling
        // the coordinator's own default provider closes that gap and shows that it recognises a
        // lock held by another process.
        QTRY_VERIFY(QRVNUpdateCoordinator(nullptr).hostModeRunningProvider());
    }
    ~HeldHostLock()
    {
        holder.kill();
        holder.waitForFinished();
    }
};
}

// The feed driver against a loopback server, with the real coordinator as its delegate:
// only a payload whose length and signature check out is unpacked, placed and installed.
class SignedUpdateDriverTest : public QObject
{
    Q_OBJECT

    struct Cycle
    {
        // Members are built in the order of their declaration: the store comes from the install
        // fixture and the coordinator takes the store's address, so install, store and coordinator
        // must keep this order. Destruction runs backwards, which lets the coordinator go before
        // the store it points to.
        RollbackFixture install;
        SigningKey key;
        LoopbackHttpServer server;
        QRVNRollbackStore store;
        MainThreadCoordinator coordinator;
        SignedUpdateDriver::Config config;
        // Stays empty until the driver asks for a relaunch, so a test can tell "not relaunched"
        // from a relaunch with a wrong path.
        std::optional<QString> relaunched;
        // What the owner would have been shown, in order. The prefixes "up to date " and "failed "
        // tell which of the two callbacks delivered the text.
        QStringList shown;

        explicit Cycle(const QString &name)
            : install(name)
            , key(name + QStringLiteral("-key"))
            , store(install.store(QStringLiteral("1.4")))
            , coordinator(&store)
        {
            // Gives the cycle a version to start from: 1.4 is installed, current and running. The
            // refusal tests later expect "current" still to name 1.4.
            install.addVersion(QStringLiteral("1.4"));
            InstallLayout(install.data).switchCurrent(QStringLiteral("1.4"));
            openGate(coordinator);
            config.feedURL = server.url(QStringLiteral("/appcast.xml"));
            // The driver gets just the public half of this cycle's key, so an item signed by a
            // SigningKey made under another name has to fail.
            config.publicKey = key.publicKey;
            config.layout = install.layoutRunning(QStringLiteral("1.4"));
            config.currentVersion = QStringLiteral("1.4");
            // The path is noted before the process starts, and the start is detached so that the
            // new build runs on its own, as after a real update. The callbacks capture this, so a
            // Cycle must stay where it was built and not be copied or moved.
            config.relaunch = [this](const QString &executable) {
                relaunched = executable;
                QProcess::startDetached(executable, {});
            };
            config.showUpToDate = [this](const QString &text) { shown << QStringLiteral("up to date ") + text; };
            config.showFailed = [this](const QString &text) { shown << QStringLiteral("failed ") + text; };
            // The owner declines by default. A test that needs a yes sets its own answer before it
            // builds the driver from the config.
            config.askToInstall = [](const QString &) { return false; };
        }
        // `payload` signed by the release script as `version`, at this server's address.
        QByteArray release(const QString &version, const QByteArray &payload, const QString &build = {}) const
        {
            // The version is part of the address: release "1.5" is served at /payload/1.5. An item
            // made with another key must use the same address if the key is to be the sole
            // difference.
            return key.releaseItem(version, build, server.url("/payload/" + version).toString(), payload);
        }
        // The feed lists the item; its address serves `served`.
        void serve(const QByteArray &item, const QByteArray &served)
        {
            // Script entries hold no path, so replies go by position: the first request gets the
            // feed, the second the payload. The number of requests therefore shows how far a cycle
            // came, 1 meaning that the payload was never asked for. Passing a `served` that
            // differs from what was signed imitates damage on the way.
            server.script = {{200, feedOf({item})}, {200, served}};
        }
        // Runs one background cycle to its end.
        void check(SignedUpdateDriver &driver)
        {
            // The wait below relies on isChecking being true by the time this call returns;
            // otherwise it would end at once and the checks after it would run too early.
            driver.checkInBackground();
            QTRY_VERIFY_WITH_TIMEOUT(!driver.isChecking(), 20000);
        }
    };

private Q_SLOTS:
    void parseFeed_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        // Column types must match both the values streamed in and the type named in QFETCH. A
        // plain 10 would be an int and stop the run, hence the qint64 around each length.
        QTest::addColumn<qint64>("length");
        // An Ed25519 signature is 64 bytes long, so the row with 63 is one byte short.
        QTest::addColumn<int>("signatureBytes");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("withManifest");
        QTest::newRow("plain") << "1.5.0" << "https://h/p" << qint64(10) << 64 << true << true;
        QTest::newRow("letters and dashes") << "2.0-beta_1" << "https://h/p" << qint64(10) << 64 << true << true;
        // A version becomes the name of a folder under versions/, so one that can leave it is
        // dropped. For example versions/2.0/../../x resolves to x beside versions/, and ".." names
        // the parent itself.
        QTest::newRow("parent folder") << ".." << "https://h/p" << qint64(10) << 64 << false << true;
        QTest::newRow("this folder") << "." << "https://h/p" << qint64(10) << 64 << false << true;
        QTest::newRow("a path") << "2.0/../../x" << "https://h/p" << qint64(10) << 64 << false << true;
        QTest::newRow("a blank") << "2.0 x" << "https://h/p" << qint64(10) << 64 << false << true;
        QTest::newRow("no length") << "2.0" << "https://h/p" << qint64(0) << 64 << false << true;
        QTest::newRow("short signature") << "2.0" << "https://h/p" << qint64(10) << 63 << false << true;
        QTest::newRow("relative address") << "2.0" << "p/q" << qint64(10) << 64 << false << true;
        // The old form, a signature over the payload alone, names no version: not taken.
        QTest::newRow("no signed statement") << "2.0" << "https://h/p" << qint64(10) << 64 << false << false;
    }
    void parseFeed()
    {
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(qint64, length);
        QFETCH(int, signatureBytes);
        QFETCH(bool, taken);
        QFETCH(bool, withManifest);
        // The signature is a run of the letter s and the manifest a lone m, yet the good rows are
        // taken: parsing judges the form of an item, and the cryptographic checks come later in
        // checkStatement.
        const QList<UpdateItem> items = SignedUpdateDriver::parseFeed(
            feedXml({{version, url, length, QByteArray(signatureBytes, 's'), {}, withManifest ? QByteArray("m") : QByteArray()}}));
        // An item that does not qualify is left out of the list; it does not turn into an error
        // for the feed.
        QCOMPARE(items.size(), taken ? 1 : 0);
        if (taken) {
            QCOMPARE(items.first().displayVersion, version);
            QCOMPARE(items.first().version, version); // no build number: the version stands in
            QCOMPARE(items.first().length, length);
        }
    }

    // Only a version above the running one is offered, the highest of them.
    void newest()
    {
        // 1.3 lies below the running 1.4, and 1.10 must beat 1.9 because version parts are
        // compared as numbers; compared as text, 1.9 would win. Just the 1.10 item has a build
        // number, to show that it is carried along in version beside displayVersion.
        const QList<UpdateItem> items = SignedUpdateDriver::parseFeed(feedXml({
            {"1.3", "https://h/a", 1, QByteArray(64, 's'), {}, "m"},
            {"1.10", "https://h/b", 1, QByteArray(64, 's'), "110", "m"},
            {"1.9", "https://h/c", 1, QByteArray(64, 's'), {}, "m"},
        }));
        QCOMPARE(items.size(), 3);
        QCOMPARE(SignedUpdateDriver::newest(items, "1.4")->displayVersion, QStringLiteral("1.10"));
        QCOMPARE(SignedUpdateDriver::newest(items, "1.4")->version, QStringLiteral("110"));
        // 1.10.0 and 1.10 are the same version, so nothing is newer. It also shows that the
        // displayed version is what counts: the build number 110 would look higher than 1.10.0.
        QVERIFY(!SignedUpdateDriver::newest(items, "1.10.0"));
    }

    void installsAndRelaunches_data()
    {
        QTest::addColumn<bool>("gzipped");
        QTest::newRow("executable") << false;
        QTest::newRow("gzipped executable") << true;
    }
    void installsAndRelaunches()
    {
        // The signature covers the payload as sent, so in the gzipped row the compressed bytes are
        // signed and the unpacked build is what has to end up on disk.
        QFETCH(bool, gzipped);
        Cycle cycle(QStringLiteral("driver-installs"));
        const QByteArray build = readFile(QStringLiteral(QRVN_FAKE_BUILD));
        const QByteArray payload = gzipped ? gzip(build) : build;
        cycle.serve(cycle.release("1.5", payload), payload);
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        QStringList notices;
        // Replaces the silent callback that openGate set, keeping title and id and dropping the
        // body.
        cycle.coordinator.notify = [&](const QString &title, const QString &, const QString &id) { notices << title + " " + id; };
        // Events of earlier tests stay in the log, so the count is taken now and compared later.
        const qsizetype installingBefore = DiagProbe::eventsOfKind("update_installing").size();

        cycle.check(driver);
        // Held first, announced, then installed on the next turn since the gate is open.
        QCOMPARE(notices, QStringList{"Quorvane 1.5 is ready update-ready"});
        // The end of the check is not the end of the install, which runs on a later turn of the
        // event loop. The relaunch is the signal that it went through, so the checks of the
        // installed state wait for it.
        QTRY_VERIFY(cycle.relaunched.has_value());

        const QString placed = cycle.install.executable("1.5");
        // Holds in both rows: the gzipped payload has to come out byte for byte as the build that
        // went in.
        QCOMPARE(readFile(placed), build);
        // The mode has to be set during placement, since a payload fetched over HTTP brings none
        // with it. Without the execute bits the relaunch would fail.
        QCOMPARE(modeOf(placed), 0755);
        QCOMPARE(InstallLayout(cycle.install.data).currentVersion(), std::optional<QString>("1.5"));
        // The relaunch path goes through "current" and not straight to the folder of 1.5, so it
        // still fits when "current" is later switched to another version.
        QCOMPARE(*cycle.relaunched, cycle.install.data + "/current/quorvane");
        QCOMPARE(leftovers(cycle.install.data + "/versions"), QStringList());
        QCOMPARE(UserDefaults::standard().stringValue(QRVNUpdateCoordinator::installedByUpdateKey), std::optional<QString>("1.5"));
        // The replaced build is saved for a rollback.
        QCOMPARE(cycle.store.availableSnapshots().size(), 1);
        // The snapshot remembers which version took its place, here 1.5, and not just that
        // something was replaced.
        QCOMPARE(cycle.store.availableSnapshots().first().replacedBy, std::optional<QString>("1.5"));
        QCOMPARE(DiagProbe::eventsOfKind("update_installing").size(), installingBefore + 1);
        // The relaunch started the new build, through "current".
        QTRY_VERIFY(!cycle.install.runningPids().isEmpty());
        // The fake build records the path it runs from. The line ends with the placed file
        // although the start went through "current", so the link did lead to 1.5.
        QVERIFY(cycle.install.recordLines().last().endsWith(" " + placed));
        // The held install is used up by running it, so it cannot be run a second time.
        QVERIFY(!cycle.coordinator.installHandler());
        QCOMPARE(cycle.coordinator.offMainThread, QStringList());
    }

    void refusesBadPayload_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<qint64>("code");
        QTest::newRow("flipped byte") << "flipped" << qint64(SignedUpdateDriver::signatureInvalid);
        QTest::newRow("wrong key") << "wrong key" << qint64(SignedUpdateDriver::signatureInvalid);
        // Cutting or extending the payload spoils its signature as well, so expecting
        // lengthMismatch here fixes the order: the length is judged before the signature.
        QTest::newRow("short payload") << "short" << qint64(SignedUpdateDriver::lengthMismatch);
        QTest::newRow("long payload") << "long" << qint64(SignedUpdateDriver::lengthMismatch);
        // A damaged gzip stream must be reported as a bad signature and not as a failure to
        // unpack, which holds only if the signature is checked before the payload is expanded.
        QTest::newRow("gzipped, flipped byte") << "gzip flipped" << qint64(SignedUpdateDriver::signatureInvalid);
    }
    void refusesBadPayload()
    {
        QFETCH(QString, fault);
        QFETCH(qint64, code);
        Cycle cycle(QStringLiteral("driver-refuses"));
        QByteArray payload = readFile(QStringLiteral(QRVN_FAKE_BUILD));
        if (fault.startsWith("gzip"))
            payload = gzip(payload);
        // Signed while the payload is still whole. The damage follows, so the feed keeps stating
        // the original length and signature and the served bytes no longer match them.
        QByteArray item = cycle.release("1.5", payload);
        // Matches both "flipped" and "gzip flipped". Flipping a single bit in the middle leaves
        // the size alone, so the payload passes the length check and has to be caught by the
        // signature.
        if (fault.endsWith("flipped"))
            payload[payload.size() / 2] = char(payload.at(payload.size() / 2) ^ 0x01);
        else if (fault == "wrong key")
            item = SigningKey(QStringLiteral("other-key")).releaseItem("1.5", {}, cycle.server.url("/payload/1.5").toString(), payload);
        else if (fault == "short")
            payload.chop(100);
        else if (fault == "long")
            payload += QByteArray(100, 'x');
        cycle.serve(item, payload);
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();

        cycle.check(driver);

        QVERIFY(!QFileInfo::exists(cycle.install.data + "/versions/1.5"));
        QCOMPARE(leftovers(cycle.install.data + "/versions"), QStringList());
        QCOMPARE(InstallLayout(cycle.install.data).currentVersion(), std::optional<QString>("1.4"));
        QVERIFY(!cycle.coordinator.installHandler());
        QVERIFY(!cycle.relaunched);
        const QList<DiagEvent> errors = DiagProbe::eventsOfKind("update_error");
        // Exactly one more event: a refusal is logged, and not twice by driver and coordinator.
        QCOMPARE(errors.size(), errorsBefore + 1);
        // The details hold text, so the numeric code is compared in its written form.
        QCOMPARE(errors.last().details().value("code"), QString::number(code));
        QCOMPARE(errors.last().details().value("stage"), QStringLiteral("cycle"));
        QCOMPARE(errors.last().details().value("domain"), QStringLiteral("QRVNUpdateDriver"));
        QCOMPARE(cycle.coordinator.offMainThread, QStringList());
    }

    // A disk that fills while the payload arrives: nothing is placed, nothing is left
    // behind, and the owner is told that the update could not be written and why, not
    // that the download was cancelled.
    void diskFullDuringDownloadIsNamed()
    {
        Cycle cycle(QStringLiteral("driver-disk-full"));
        // Far larger than the limit below; its content is never looked at.
        const QByteArray payload(qsizetype(8) << 20, 'q');
        // Length and signature are right for these 8 MiB, so the failing write is the one thing
        // that can stop this cycle.
        cycle.serve(cycle.release("1.5", payload), payload);
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();

        {
            // Writes past 2 MiB fail, as on a disk that is full; every other file this
            // process writes meanwhile stays well below that.
            const FileSizeLimit limit(qint64(2) << 20);
            // Without the limit the download would go through and the test would fail further down
            // for a misleading reason. The surrounding block ends the life of the limit before the
            // results are read.
            QVERIFY(limit.set);
            cycle.check(driver);
        }

        QVERIFY(!QFileInfo::exists(cycle.install.data + "/versions/1.5"));
        QCOMPARE(leftovers(cycle.install.data + "/versions"), QStringList());
        QCOMPARE(InstallLayout(cycle.install.data).currentVersion(), std::optional<QString>("1.4"));
        QVERIFY(!cycle.coordinator.installHandler());
        const QList<DiagEvent> errors = DiagProbe::eventsOfKind("update_error");
        QCOMPARE(errors.size(), errorsBefore + 1);
        QCOMPARE(errors.last().details().value("code"), QString::number(SignedUpdateDriver::downloadFailed));
        // A write beyond a file size limit fails with EFBIG, where a full disk would give ENOSPC.
        // The text must therefore come from the actual system error and not be fixed wording.
        // strerror answers in the local encoding, hence fromLocal8Bit.
        const QString told = QStringLiteral("Could not write the update to disk: ") + QString::fromLocal8Bit(strerror(EFBIG));
        // Compared at the end because the logged message has words in front of this text.
        QVERIFY2(errors.last().message().endsWith(told), qPrintable(errors.last().message()));
    }

    // A feed is a few kilobytes. One that goes on sending is cut off at the limit instead
    // of being held in memory whole, and nothing it lists is fetched.
    void refusesOversizedFeed()
    {
        Cycle cycle(QStringLiteral("driver-feed-size"));
        const QByteArray payload = readFile(QStringLiteral(QRVN_FAKE_BUILD));
        QByteArray feed = feedOf({cycle.release("1.5", payload)});
        // 16 MiB of blanks inside an XML comment behind the item. The feed stays well formed and
        // lists a good 1.5 near its start, so nothing but the size speaks against it, and a reader
        // that used the part already received would find the update.
        feed += "<!--" + QByteArray(qsizetype(16) << 20, ' ') + "-->\n";
        // The payload is ready to be served, so if the driver did go on, the request count below
        // would become 2 instead of the test merely running out of replies.
        cycle.server.script = {{200, feed}, {200, payload}};
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();

        cycle.check(driver);

        QCOMPARE(cycle.server.requests.size(), 1);
        QVERIFY(!QFileInfo::exists(cycle.install.data + "/versions/1.5"));
        QVERIFY(!cycle.coordinator.installHandler());
        const QList<DiagEvent> errors = DiagProbe::eventsOfKind("update_error");
        QCOMPARE(errors.size(), errorsBefore + 1);
        QCOMPARE(errors.last().details().value("code"), QString::number(SignedUpdateDriver::feedFailed));
    }

    // What the key signed decides which version a build is, not what the feed says of it:
    // an earlier build announced as newer, a build signed as another version or build,
    // and the running version again are never fetched, placed or installed.
    void refusesWhatWasNotSignedAsNewer_data()
    {
        QTest::addColumn<QString>("signedVersion");
        QTest::addColumn<QString>("signedBuild");
        QTest::addColumn<QString>("feedVersion");
        QTest::addColumn<QString>("feedBuild");
        QTest::addColumn<qint64>("code"); // 0: up to date, nothing logged
        // Signed as 1.3 and announced as 9.9.9: going by the feed this is an update, going by the
        // signed statement it is not, and the difference alone is enough to refuse.
        QTest::newRow("older build announced as newer") << "1.3" << "" << "9.9.9" << "" << qint64(SignedUpdateDriver::versionMismatch);
        QTest::newRow("signed as another newer version") << "1.6" << "" << "1.5" << "" << qint64(SignedUpdateDriver::versionMismatch);
        // The versions agree at 1.5 and just the builds differ, 150 signed against 151 announced,
        // so both have to match.
        QTest::newRow("signed as another build") << "1.5" << "150" << "1.5" << "151" << qint64(SignedUpdateDriver::versionMismatch);
        QTest::newRow("running build announced as newer") << "1.4" << "" << "1.5" << "" << qint64(SignedUpdateDriver::versionMismatch);
        // Signed and announced alike, and therefore no mismatch. Neither 1.4 nor 1.4.0 lies above
        // the running 1.4, so the check ends as up to date before a statement could be refused.
        QTest::newRow("same version again") << "1.4" << "" << "1.4" << "" << qint64(0);
        QTest::newRow("same version written differently") << "1.4.0" << "" << "1.4.0" << "" << qint64(0);
    }
    void refusesWhatWasNotSignedAsNewer()
    {
        QFETCH(QString, signedVersion);
        QFETCH(QString, signedBuild);
        QFETCH(QString, feedVersion);
        QFETCH(QString, feedBuild);
        QFETCH(qint64, code);
        Cycle cycle(QStringLiteral("driver-statement"));
        const QByteArray payload = readFile(QStringLiteral(QRVN_FAKE_BUILD));
        QByteArray item = cycle.key.releaseItem(signedVersion, signedBuild, cycle.server.url("/payload").toString(), payload);
        // Rewrites what the feed says after signing and leaves the signed statement as it was. In
        // the rows where both versions are equal this changes nothing.
        item = withElement(item, "version", feedVersion.toUtf8());
        // An empty feedBuild means that the item keeps the build entry it was made with.
        if (!feedBuild.isEmpty())
            item = withElement(item, "build", feedBuild.toUtf8());
        cycle.serve(item, payload);
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();
        const QStringList versionsBefore = QDir(cycle.install.data + "/versions").entryList(QDir::Dirs | QDir::NoDotAndDotDot);

        // A check asked for by the owner, unlike the background check of Cycle::check, so that the
        // outcome is shown and can be compared below.
        driver.checkForUpdates();
        QTRY_VERIFY_WITH_TIMEOUT(!driver.isChecking(), 20000);

        QCOMPARE(cycle.server.requests.size(), 1); // the feed only: nothing fetched
        QCOMPARE(QDir(cycle.install.data + "/versions").entryList(QDir::Dirs | QDir::NoDotAndDotDot), versionsBefore);
        QCOMPARE(leftovers(cycle.install.data + "/versions"), QStringList());
        QCOMPARE(InstallLayout(cycle.install.data).currentVersion(), std::optional<QString>("1.4"));
        QVERIFY(!cycle.coordinator.installHandler());
        QVERIFY(!cycle.coordinator.pendingVersion());
        QVERIFY(!cycle.relaunched);
        QVERIFY(cycle.store.availableSnapshots().isEmpty());
        const QList<DiagEvent> errors = DiagProbe::eventsOfKind("update_error");
        QCOMPARE(cycle.shown.size(), 1);
        // These rows log no error, so there is no new event to inspect and the test ends here. The
        // text names the running 1.4 even where the feed wrote 1.4.0.
        if (code == 0) {
            QCOMPARE(errors.size(), errorsBefore);
            QCOMPARE(cycle.shown.first(), QStringLiteral("up to date 1.4"));
            return;
        }
        QCOMPARE(errors.size(), errorsBefore + 1);
        QCOMPARE(errors.last().details().value("code"), QString::number(code));
        // The log names the version that was signed, the owner's message the version that was
        // offered. In the first row that is "signed as 1.3" and "The update feed offers 9.9.9".
        QVERIFY2(errors.last().message().contains("signed as " + signedVersion), qPrintable(errors.last().message()));
        QVERIFY2(cycle.shown.first().startsWith("failed The update feed offers " + feedVersion), qPrintable(cycle.shown.first()));
    }

    // The statement's own checks, whatever reaches them: a signed version not above the
    // running one, a size other than the signed one, a damaged statement.
    void statementChecks_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("signedVersion");
        QTest::addColumn<qint64>("feedLength");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<qint64>("code"); // 0: taken
        // The payload is the word "payload", which has 7 bytes, so 7 agrees with the signed size
        // and the 8 further down does not.
        QTest::newRow("newer") << "1.4" << "1.5" << qint64(7) << false << qint64(0);
        // In a full cycle newest() drops such an item before its statement is looked at. Calling
        // checkStatement directly is what brings notNewer to light.
        QTest::newRow("same version written differently") << "1.4" << "1.4.0" << qint64(7) << false << qint64(SignedUpdateDriver::notNewer);
        QTest::newRow("older") << "1.4" << "1.3.9" << qint64(7) << false << qint64(SignedUpdateDriver::notNewer);
        QTest::newRow("other size") << "1.4" << "1.5" << qint64(8) << false << qint64(SignedUpdateDriver::versionMismatch);
        QTest::newRow("damaged statement") << "1.4" << "1.5" << qint64(7) << true << qint64(SignedUpdateDriver::signatureInvalid);
    }
    void statementChecks()
    {
        QFETCH(QString, running);
        QFETCH(QString, signedVersion);
        QFETCH(qint64, feedLength);
        QFETCH(bool, damaged);
        QFETCH(qint64, code);
        SigningKey key(QStringLiteral("statement-key"));
        const QByteArray payload("payload");
        const QByteArray signedItem = key.releaseItem(signedVersion, "77", "https://h/p", payload);
        // Changes the length in the feed after signing, so the item and its statement can disagree
        // on the size. Parsing does not notice: the item is still in the list.
        QList<UpdateItem> items = SignedUpdateDriver::parseFeed(feedOf({withElement(signedItem, "length", QByteArray::number(feedLength))}));
        QCOMPARE(items.size(), 1);
        UpdateItem item = items.first();
        QCOMPARE(item.version, QStringLiteral("77"));
        // Alters the signed text after parsing, so 77 becomes 78 while the signature stays. The
        // item's build remains 77, which would also be a mismatch; expecting signatureInvalid
        // fixes that the signature is checked before the contents are compared.
        if (damaged)
            item.manifest.replace("77", "78");
        const std::optional<UpdateError> refusal = SignedUpdateDriver::checkStatement(item, key.publicKey, running);
        QCOMPARE(refusal ? refusal->code : 0, code);
        // checkStatement is never given the payload, so this hash has to come from the signed
        // item. It is the fixed value that a download can later be held against.
        if (!refusal)
            QCOMPARE(item.sha256, QCryptographicHash::hash(payload, QCryptographicHash::Sha256));
    }

    // Refused by the coordinator before a byte of the payload is fetched, with no error
    // logged: its own refusals end the cycle quietly.
    void refusedBeforeDownload_data()
    {
        QTest::addColumn<QString>("why");
        QTest::addColumn<qint64>("code");
        QTest::newRow("rolled back from it") << "quarantine" << qint64(1);
        QTest::newRow("host mode runs here") << "host" << qint64(2);
    }
    void refusedBeforeDownload()
    {
        QFETCH(QString, why);
        QFETCH(qint64, code);
        Cycle cycle(QStringLiteral("driver-vetted"));
        // Puts back the provider that openGate replaced, because here the real lock held by a
        // second process has to be noticed.
        cycle.coordinator.hostModeRunningProvider = QRVNUpdateCoordinator(nullptr).hostModeRunningProvider;
        const QString quarantine = QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey);
        // The quarantine lists 1.5.0 while the feed offers 1.5, so versions are matched by value
        // and not by spelling. In the host row 0.0.1 fits nothing, which leaves host mode as the
        // sole ground for refusal.
        UserDefaults::standard().setValue(quarantine, QJsonArray{why == "quarantine" ? "1.5.0" : "0.0.1"});
        // A failing check returns from the test at once, and the guard removes the entry on that
        // way out too. Left behind, it would refuse 1.5 in later tests.
        auto restore = qScopeGuard([&] { UserDefaults::standard().remove(quarantine); });
        // Optional because one row alone needs the lock. Declared ahead of the driver, it lasts
        // until the driver is gone.
        std::optional<HeldHostLock> lock;
        if (why == "host")
            lock.emplace();
        const QByteArray payload("payload");
        cycle.serve(cycle.release("1.5", payload), payload);
        // The owner agrees to install, so a payload that is not fetched cannot be explained by a
        // declined question.
        cycle.config.askToInstall = [](const QString &) { return true; };
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype refusedBefore = DiagProbe::eventsOfKind("update_refused").size();
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();

        driver.checkForUpdates();
        QTRY_VERIFY(!driver.isChecking());

        QCOMPARE(cycle.server.requests.size(), 1); // the feed only
        QCOMPARE(DiagProbe::eventsOfKind("update_refused").size(), refusedBefore + 1);
        QCOMPARE(DiagProbe::eventsOfKind("update_error").size(), errorsBefore);
        QCOMPARE(cycle.shown.size(), 1);
        // The code of the row serves to pick the text: 1 is the rolled back version, 2 is host
        // mode, the same numbers the coordinator's refusals carry in the vetting test.
        QVERIFY2(cycle.shown.first().startsWith(code == 1 ? "failed Quorvane 1.5 was rolled back on this computer"
                                                          : "failed Quorvane host mode runs on this computer"),
                 qPrintable(cycle.shown.first()));
        QVERIFY(!QFileInfo::exists(cycle.install.data + "/versions/1.5"));
    }

    // The feed and the payload travel over https alone, redirects included; a test run
    // takes its loopback server in place of https and nothing else.
    void httpsOnly_data()
    {
        QTest::addColumn<QString>("hop");
        QTest::newRow("feed redirected to plain http") << "feed";
        QTest::newRow("payload at plain http") << "payload";
        QTest::newRow("payload redirected to plain http") << "payload redirect";
    }
    void httpsOnly()
    {
        QFETCH(QString, hop);
        Cycle cycle(QStringLiteral("driver-https"));
        const QByteArray payload("payload");
        // The address belongs to a block reserved for documentation, so no real host is reached
        // even if the redirect were followed.
        const QByteArray elsewhere("http://192.0.2.1/x");
        const QString payloadURL = hop == "payload" ? QString::fromLatin1(elsewhere) : cycle.server.url("/payload").toString();
        const QByteArray feed = feedOf({cycle.key.releaseItem("1.5", {}, payloadURL, payload)});
        // The last field of a reply is the target of the redirect. Each row scripts no more
        // replies than the cycle should use: when the payload's own address is plain http, the
        // feed is the last thing this server is asked for.
        if (hop == "feed")
            cycle.server.script = {{302, {}, 0, false, false, elsewhere}};
        else if (hop == "payload")
            cycle.server.script = {{200, feed}};
        else
            cycle.server.script = {{200, feed}, {302, {}, 0, false, false, elsewhere}};
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();

        cycle.check(driver);

        const QList<DiagEvent> errors = DiagProbe::eventsOfKind("update_error");
        QCOMPARE(errors.size(), errorsBefore + 1);
        // The feed itself comes over plain http from the loopback server and passes, so the
        // refusal has to be about the other address, with the same words for a redirect and for a
        // direct link.
        QVERIFY2(errors.last().message().contains("not https"), qPrintable(errors.last().message()));
        QCOMPARE(leftovers(cycle.install.data + "/versions"), QStringList());
        QVERIFY(!QFileInfo::exists(cycle.install.data + "/versions/1.5"));
    }

    // A check the owner asked for says when there is nothing newer.
    void upToDate()
    {
        Cycle cycle(QStringLiteral("driver-current"));
        cycle.server.script = {{200, feedXml({{"1.4.0", cycle.server.url("/p").toString(), 1, QByteArray(64, 's')}})}};
        SignedUpdateDriver driver(cycle.config, &cycle.coordinator);
        const qsizetype errorsBefore = DiagProbe::eventsOfKind("update_error").size();
        driver.checkForUpdates();
        QTRY_VERIFY(!driver.isChecking());
        // Compares the whole list, so a second message would fail as well. The version shown is
        // the running one and not the 1.4.0 of the feed.
        QCOMPARE(cycle.shown, QStringList{"up to date 1.4"});
        QCOMPARE(DiagProbe::eventsOfKind("update_error").size(), errorsBefore);
    }
};

// The rollback script's "--download": a published version fetched from the feed and
// started only when its signature verifies against the key the application left.
class RollbackDownloadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void download_data()
    {
        QTest::addColumn<QString>("fault");
        // A part of the text expected on the script's error output, empty for the row that has to
        // succeed.
        QTest::addColumn<QString>("error");
        QTest::newRow("valid") << "" << "";
        QTest::newRow("tampered") << "tampered" << "error: the download's signature is not valid";
        // Going back is this script's purpose, but only to the build signed as that version.
        QTest::newRow("signed as another version") << "other version" << "is signed as 1.3; nothing was downloaded";
        QTest::newRow("signed by another key") << "other key" << "error: the feed's signature for Quorvane 1.5 is not valid";
    }
    void download()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        const bool refused = !fault.isEmpty();
        RollbackFixture install(QStringLiteral("script-download"));
        SigningKey key(QStringLiteral("download-key"));
        LoopbackHttpServer server;
        install.addVersion(QStringLiteral("1.4"));
        QVERIFY(InstallLayout(install.data).switchCurrent(QStringLiteral("1.4")));
        QRVNRollbackStore store = install.store(QStringLiteral("1.4"));
        // Address and key are set before installScript, because the script works later without the
        // application. The check below reads the key back from the rollback folder and expects the
        // same raw bytes.
        store.setUpdateSource(server.url("/appcast.xml"), key.publicKey);
        store.installScript();
        QCOMPARE(Ed25519Signature::rawPublicKey(readFile(install.rollbackDir() + "/update-key.pem")), key.publicKey);

        // Sent gzipped, while the installed file is later compared with the plain build, so the
        // script has to unpack what it verified.
        QByteArray payload = gzip(readFile(QStringLiteral(QRVN_FAKE_BUILD)));
        const QString url = server.url("/payload").toString();
        QByteArray item = key.releaseItem("1.5", {}, url, payload);
        // One bit changes after signing and the length stays. The statement in the feed still
        // holds, so the script fetches the payload and has to refuse it then, which is why this
        // row expects two requests.
        if (fault == "tampered")
            payload[payload.size() / 2] = char(payload.at(payload.size() / 2) ^ 0x01);
        else if (fault == "other version")
            item = withElement(key.releaseItem("1.3", {}, url, payload), "version", "1.5");
        else if (fault == "other key")
            item = SigningKey(QStringLiteral("other-download-key")).releaseItem("1.5", {}, url, payload);
        server.script = {{200, feedOf({item})}, {200, payload}};

        QProcess script;
        // Starts from a copy of this process's environment, so the script keeps PATH and the rest,
        // and the added variable reaches the script alone.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QRVN_UPDATE_TEST_LOOPBACK", "1");
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("/bin/bash"), {install.rollbackDir() + "/quorvane-rollback.sh", "--yes", "--download", "1.5"});
        // The server answers on this thread: wait with the event loop running.
        QTRY_VERIFY_WITH_TIMEOUT(script.state() == QProcess::NotRunning, 120000);
        // Read once the script has ended, so the output is complete. It also serves as the failure
        // text below, where an exit code alone would say little.
        const QString errors = QString::fromUtf8(script.readAllStandardError());

        // A statement that does not hold stops the script before the payload is fetched.
        QCOMPARE(server.requests.size(), fault.isEmpty() || fault == "tampered" ? 2 : 1);
        QCOMPARE(leftovers(install.data + "/versions"), QStringList());
        if (refused) {
            QCOMPARE(script.exitCode(), 1);
            QVERIFY2(errors.contains(error), qPrintable(errors));
            QVERIFY(!QFileInfo::exists(install.data + "/versions/1.5"));
            QCOMPARE(InstallLayout(install.data).currentVersion(), std::optional<QString>("1.4"));
            return;
        }
        QVERIFY2(script.exitCode() == 0, qPrintable(errors));
        QCOMPARE(readFile(install.executable("1.5")), readFile(QStringLiteral(QRVN_FAKE_BUILD)));
        QCOMPARE(InstallLayout(install.data).currentVersion(), std::optional<QString>("1.5"));
        // The script has ended, but the build it started may need a moment before it shows up,
        // hence the repeated check.
        QTRY_VERIFY(!install.runningPids().isEmpty());
        QVERIFY(install.recordLines().last().endsWith(" " + install.executable("1.5")));
    }
};

// The coordinator's side of a cycle, driven by the fake driver: when an install is held,
// announced, run or refused.
class UpdateCoordinatorTest : public QObject
{
    Q_OBJECT

    struct Setup
    {
        // The order matters here too: the store comes from the install, the coordinator points to
        // the store and the driver works on the coordinator. Each must be there before the next is
        // built.
        RollbackFixture install{QStringLiteral("coordinator")};
        QRVNRollbackStore store = install.store(QStringLiteral("1.4"));
        QRVNUpdateCoordinator coordinator{&store};
        FakeUpdateDriver driver{coordinator};
        QStringList notices;
        Setup()
        {
            openGate(coordinator);
            // Set after openGate, which would otherwise overwrite it with the silent callback. All
            // three parts are kept, so a test can compare the full wording.
            coordinator.notify = [this](const QString &title, const QString &body, const QString &id) {
                notices << title + " | " + body + " | " + id;
            };
        }
        // Sets how long the owner has been away. 1 and 3 keep the gate closed because the owner
        // counts as working; 1000 opens it.
        void holdFor(double idle) { coordinator.userIdleProvider = [idle] { return idle; }; }
    };

private Q_SLOTS:
    // Two holds in one cycle: the second block replaces the first, the first time stays,
    // one notice goes out.
    void twoHoldsOneNotice()
    {
        Setup s;
        s.holdFor(1);
        QVERIFY(s.driver.offer("1.5", false));
        const std::optional<QDateTime> first = s.coordinator.pendingSince();
        QVERIFY(first);
        // Lets the clock move on. Without the pause a freshly taken time could equal the first
        // one, and the comparison below would pass even if the second hold had reset it.
        QTest::qWait(20);
        QVERIFY(s.driver.offer("1.6"));
        QCOMPARE(s.coordinator.pendingSince(), first);
        QCOMPARE(s.notices, QStringList{"Quorvane 1.5 is ready | It will install itself the next time nothing is running. "
                                        "Or use Quorvane ▸ Install Update Now. | update-ready"});
        // The line already names 1.6 while the waiting time still counts from 1.5: the newer
        // version replaces the update but does not restart the wait.
        QCOMPARE(s.coordinator.pendingStatusLine(), std::optional<QString>("Update 1.6 waiting — you are still working"));
        QVERIFY(s.coordinator.gateTimerRunning());
        // The owner's own command goes ahead although the gate is closed by recent activity. Just
        // the block of 1.6 runs; the one of 1.5 was dropped when it was replaced.
        s.coordinator.installPendingUpdateNow();
        QCOMPARE(s.driver.installed, QStringList{"1.6"});
        QVERIFY(!s.coordinator.gateTimerRunning());
    }

    // With the gate open the notice goes out first and the install runs on the next turn.
    void openGateInstallsOnTheNextTurn()
    {
        Setup s;
        QVERIFY(s.driver.offer("1.5"));
        QCOMPARE(s.notices.size(), 1);
        QCOMPARE(s.coordinator.pendingStatusLine(),
                 std::optional<QString>("Update 1.5 is ready — installing at the next pause"));
        // No turn of the event loop has passed since the offer, so an install seen here would have
        // run inside the offer itself, ahead of its turn. The line after this one lets the loop
        // run.
        QVERIFY(s.driver.installed.isEmpty());
        QTRY_COMPARE(s.driver.installed, QStringList{"1.5"});
        QVERIFY(!s.coordinator.installHandler());
    }

    // Each gate tick re-asks; a tick while host mode runs installs nothing, whatever else
    // is quiet, and the line names host mode; the next tick after it ends installs.
    void ticksUntilQuiet()
    {
        Setup s;
        // Captured by reference below, so changing this variable switches host mode on and off in
        // the middle of the test.
        bool host = false;
        s.coordinator.hostModeRunningProvider = [&host] { return host; };
        // Shortened before the offer, which is what sets the gate timer going. At 0.05 seconds,
        // the wait of 200 milliseconds further down leaves room for about four ticks.
        s.coordinator.pollInterval = 0.05;
        s.holdFor(1);
        QVERIFY(s.driver.offer("1.5"));
        // Host mode starts while the update waits for the owner to pause.
        host = true;
        // The owner is away from here on, so host mode alone keeps the gate closed.
        s.holdFor(1000);
        QTest::qWait(200);
        QVERIFY(s.driver.installed.isEmpty());
        QCOMPARE(s.coordinator.pendingStatusLine(),
                 std::optional<QString>("Update 1.5 waiting — Quorvane host mode runs on this computer (update it with "
                                        "Install / Update Host)"));
        // Host mode is not overruled by the owner's command, unlike recent activity in
        // twoHoldsOneNotice. The install stays held, so that a later tick can still run it.
        s.coordinator.installPendingUpdateNow();
        QVERIFY(s.driver.installed.isEmpty());
        QVERIFY(s.coordinator.installHandler());
        host = false;
        QTRY_COMPARE(s.driver.installed, QStringList{"1.5"});
        QTRY_VERIFY(!s.coordinator.gateTimerRunning());
    }

    // "Install and Relaunch": at once when the gate is open, held without a question
    // while host mode runs, else the owner chooses.
    void postponeRelaunch_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("postponed");
        QTest::addColumn<int>("alerts");
        QTest::newRow("gate open") << "quiet" << 0 << false << 0;
        QTest::newRow("host mode") << "host" << 0 << true << 0;
        QTest::newRow("typing, wait for a pause") << "typing" << 0 << true << 1;
        QTest::newRow("typing, restart now") << "typing" << 1 << false << 1;
    }
    void postponeRelaunch()
    {
        QFETCH(QString, situation);
        QFETCH(int, button);
        QFETCH(bool, postponed);
        QFETCH(int, alerts);
        Setup s;
        ScriptedDialogPresenter presenter;
        // The number is the position of the button in the alert: 0 is "Wait for a Pause", 1 is
        // "Restart Now". The rows without an alert never use it.
        presenter.buttons = {button};
        // openGate has to follow this call, so that the agents, idle time, host mode and notices
        // set there are the ones that count. The row's situation then changes one of them.
        s.coordinator.installWindowedProviders();
        openGate(s.coordinator);
        if (situation == "host")
            s.coordinator.hostModeRunningProvider = [] { return true; };
        if (situation == "typing")
            s.holdFor(3);
        // True means that the relaunch was put off and the block is held for later; false means
        // that it has already run. The two checks of the handler and the installed list confirm
        // that exactly one of these happened.
        QCOMPARE(s.driver.relaunch("1.5"), postponed);
        QCOMPARE(presenter.alerts.size(), alerts);
        QCOMPARE(bool(s.coordinator.installHandler()), postponed);
        QCOMPARE(s.driver.installed, postponed ? QStringList() : QStringList{"1.5"});
        if (alerts) {
            const DialogPresenter::Alert &alert = presenter.alerts.first();
            QCOMPARE(alert.message, QStringLiteral("Restart now?"));
            QCOMPARE(alert.informativeText,
                     QStringLiteral("Quorvane 1.5 is ready, but you are still working. Restarting now ends that turn where "
                                    "it stands.\n\nQuorvane can wait and install it the moment everything goes quiet."));
            QCOMPARE(alert.buttons, QStringList({"Wait for a Pause", "Restart Now"}));
        }
    }

    // Refusals of the coordinator itself and the driver's "nothing found" and "cancelled"
    // are not logged; any other failure is.
    void errorsLogged_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<qint64>("code");
        QTest::addColumn<bool>("logged");
        QTest::newRow("coordinator's refusal") << "QRVNUpdateCoordinator" << qint64(2) << false;
        // Domain and code decide together: 1001 and 4007 stay silent, while 3001 from the same
        // domain is logged.
        QTest::newRow("no update found") << "QRVNUpdateDriver" << qint64(1001) << false;
        QTest::newRow("installation cancelled") << "QRVNUpdateDriver" << qint64(4007) << false;
        QTest::newRow("bad signature") << "QRVNUpdateDriver" << qint64(3001) << true;
        QTest::newRow("network") << "QNetworkReply" << qint64(99) << true;
    }
    void errorsLogged()
    {
        QFETCH(QString, domain);
        QFETCH(qint64, code);
        QFETCH(bool, logged);
        Setup s;
        const qsizetype before = DiagProbe::eventsOfKind("update_error").size();
        // Ends the cycle with the given error, so what is logged depends on how the coordinator
        // judges it and not on a server or a file.
        s.driver.fail(UpdateError{domain, code, QStringLiteral("it went wrong")});
        const QList<DiagEvent> events = DiagProbe::eventsOfKind("update_error");
        QCOMPARE(events.size(), before + (logged ? 1 : 0));
        if (logged) {
            QCOMPARE(events.last().message(), QStringLiteral("Updater: it went wrong"));
            QCOMPARE(events.last().level(), DiagLevel::error);
            QCOMPARE(events.last().details().value("code"), QString::number(code));
        }
    }

    // A quarantined version is refused however it is written; host mode refuses all.
    void vetting_data()
    {
        QTest::addColumn<QStringList>("quarantined");
        QTest::addColumn<bool>("host");
        QTest::addColumn<qint64>("code"); // 0: proceeds
        QTest::newRow("nothing against it") << QStringList{"1.3"} << false << qint64(0);
        QTest::newRow("rolled back from it") << QStringList{"1.5"} << false << qint64(1);
        QTest::newRow("written differently") << QStringList{"1.5.0"} << false << qint64(1);
        QTest::newRow("host mode") << QStringList{} << true << qint64(2);
    }
    void vetting()
    {
        QFETCH(QStringList, quarantined);
        QFETCH(bool, host);
        QFETCH(qint64, code);
        Setup s;
        const QString key = QString::fromLatin1(QRVNUpdateCoordinator::quarantineKey);
        // Written to the shared user defaults, where the coordinator looks the versions up, and
        // removed by the guard even when a check fails early.
        UserDefaults::standard().setValue(key, QJsonArray::fromStringList(quarantined));
        auto restore = qScopeGuard([&] { UserDefaults::standard().remove(key); });
        s.coordinator.hostModeRunningProvider = [host] { return host; };
        const qsizetype before = DiagProbe::eventsOfKind("update_refused").size();
        // The offer returns true only when the coordinator let the version pass, so a row with
        // code 0 has to proceed and a refused one must leave nothing pending.
        QCOMPARE(s.driver.offer("1.5"), code == 0);
        QCOMPARE(s.driver.lastRefusal ? s.driver.lastRefusal->code : 0, code);
        QCOMPARE(DiagProbe::eventsOfKind("update_refused").size(), before + (code ? 1 : 0));
        if (code)
            QVERIFY(!s.coordinator.pendingVersion());
    }

    // A cycle that ends with nothing held forgets the update, so the next is announced.
    void cycleEndForgetsWhatIsNotHeld()
    {
        Setup s;
        s.holdFor(1);
        QVERIFY(s.driver.offer("1.5"));
        // Runs the held block, so nothing is held when the cycle ends on the next line. A cycle
        // that ended with the update still held would be a different case.
        s.coordinator.installPendingUpdateNow();
        s.driver.fail(UpdateError{"QRVNUpdateDriver", 1001, "none"});
        QVERIFY(!s.coordinator.pendingVersion());
        QVERIFY(!s.coordinator.pendingSince());
        QVERIFY(!s.coordinator.announcedPending());
        QVERIFY(s.driver.offer("1.6"));
        // One notice for 1.5 and one for 1.6. Compare twoHoldsOneNotice, where the second version
        // arrives while the first is still pending and stays without a notice.
        QCOMPARE(s.notices.size(), 2);
    }

    // An end without a begin must not push the count to -1, because the next begin would then only
    // reach 0 and the gate would see nothing critical while an operation runs. Traced: an end at 0
    // stays 0, a begin gives 1, and two ends in a row give 0 again.
    void criticalCountNeverBelowZero()
    {
        Setup s;
        s.coordinator.endCriticalOperation();
        QCOMPARE(s.coordinator.criticalOperations, qint64(0));
        s.coordinator.beginCriticalOperation();
        QCOMPARE(s.coordinator.currentGateInput(QDateTime::currentDateTimeUtc()).criticalOperations, qint64(1));
        s.coordinator.endCriticalOperation();
        s.coordinator.endCriticalOperation();
        QCOMPARE(s.coordinator.criticalOperations, qint64(0));
    }

    // A test may trust a key of its own; nothing else replaces the build's.
    void testKeyOnlyInATestRun()
    {
        // The built-in key is stored in another form, so it is reduced to its raw bytes before it
        // can be compared with the key in use.
        const QByteArray configured = Ed25519Signature::rawPublicKey(UpdateKey::configured());
        QCOMPARE(UpdateKey::current(), configured);
        SigningKey key(QStringLiteral("test-run-key"));
        QVERIFY(UpdateKey::setForTesting(key.publicKey));
        QCOMPARE(UpdateKey::current(), key.publicKey);
        // An Ed25519 public key has 32 bytes, so 31 are refused.
        QVERIFY(!UpdateKey::setForTesting(QByteArray(31, 'k')));
        // An empty key takes the replacement away. The setting belongs to the process and not to
        // this test, so without this step later tests would go on with the test key.
        QVERIFY(UpdateKey::setForTesting({}));
        QCOMPARE(UpdateKey::current(), configured);
    }

    // A build outside the per-user installation takes no updates and its check says so.
    void notInTheInstallation()
    {
        // Set up before the updater, so that the alert is caught by the script instead of opening
        // a dialog and waiting for a click.
        ScriptedDialogPresenter presenter;
        QRVNUpdater updater;
        // The test program runs from its build folder and not from the installation, so a reason
        // is expected without further preparation.
        const std::optional<QString> reason = QRVNUpdater::unavailableReason();
        QVERIFY(reason);
        QVERIFY2(reason->contains("does not run from its per-user installation"), qPrintable(*reason));
        updater.checkForUpdates();
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.first().message, QStringLiteral("Updates are not available"));
        QCOMPARE(presenter.alerts.first().informativeText, *reason);
    }
};

// The process entry's last step after an update: the new build replaces the process,
// with the words the application was started with.
class RelaunchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void execsTheNewBuildWithTheSameWords()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("relaunch"));
        const QString stub = dir + QStringLiteral("/quorvane");
        const QString out = dir + QStringLiteral("/words");
        // The stub writes its own path and then each argument on a line of its own, so an argument
        // that was split or joined on the way shows up as a different number of lines.
        writeFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.toUtf8() + "'\n");
        // A file written as plain data lacks the execute bit, and exec would refuse the stub
        // without it.
        QFile::setPermissions(stub, QFile::permissions(stub) | QFile::ExeUser);
        // Requested before the fork, so the child inherits the request with its copy of the
        // memory.
        Relaunch::request(stub);
        // A successful exec replaces the calling process, which would end the test run itself, so
        // it is done in a child.
        const pid_t child = ::fork();
        if (child == 0) {
            // Arrays and not literals, because argv takes writable strings. The list ends with a
            // null pointer, as exec requires.
            char program[] = "quorvane-old", flag[] = "--flag", spaced[] = "a b";
            char *argv[] = {program, flag, spaced, nullptr};
            // Returns only if the program was not replaced. The child must then leave by _exit:
            // returning would carry on the test run in a second process, and a normal exit would
            // run the parent's exit handlers and flush its buffers twice. The code 127 makes this
            // case fail the status check below.
            Relaunch::execIfRequested(argv);
            ::_exit(127);
        }
        QVERIFY(child > 0);
        int status = 0;
        // Blocks until the child is gone, so the output file is complete when it is read.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The first line is the path of the stub and not "quorvane-old", since for a script the
        // kernel passes the path that was executed. "a b" staying on one line shows that the words
        // were handed over as they were and not through a shell.
        QCOMPARE(QString::fromUtf8(readFile(out)), stub + QStringLiteral("\n--flag\na b\n"));
    }
};

// The classes are registered here by name. They carry Q_OBJECT in a source file and not in a
// header, so the generated moc code has to be included after their definitions, which is why that
// include stands last.
QRVN_TEST(SignedUpdateDriverTest)
QRVN_TEST(RollbackDownloadTest)
QRVN_TEST(UpdateCoordinatorTest)
QRVN_TEST(RelaunchTest)
} // namespace TestFile_SelfUpdateTest

#include "SelfUpdateTest.moc"
