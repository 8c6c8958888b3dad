/*
 * Tests the points where window code meets services that can be swapped and small helpers with
 * fixed rules: shared instances, dialogs, remote project identities, the saved window list, the
 * host lock, release notes and icons. Recording subclasses go in through setShared(), are called
 * through shared(), and are taken out before their stack objects die. Table tests come as a pair:
 * the slot ending in _data fills rows, and QtTest runs its partner once per row. Tests that need
 * files work in directories made by TestHome.
 */
#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "CrownSessionFlow.h"
#include "FifoWait.h"
#include "ScriptedDialogPresenter.h"
#include "Host/HostInstanceLock.h"
#include "Orchestration/OrchestrationServer.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"
#include "Remote/RemoteProject.h"
#include "Remote/RemoteWindowRestore.h"
#include "Telemetry/TelemetryPing.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "Updates/WhatsNewFeed.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QImage>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

namespace TestFile_ServiceSeamsTest {
namespace {
// Neither override calls the base, so these calls start no real server. They are kept as text in
// call order, which lets one list comparison check both order and arguments.
class RecordingServer : public OrchestrationServer
{
public:
    QStringList calls;
    // A missing path is written as "-", so start(std::nullopt) gives "start:-" and differs from an
    // empty path, which would give "start:".
    void start(const std::optional<QString> &path) override { calls << QStringLiteral("start:") + path.value_or("-"); }
    void stop() override { calls << QStringLiteral("stop"); }
};

class RecordingPing : public TelemetryPing
{
public:
    QStringList calls;
    void start() override { calls << QStringLiteral("start"); }
    void stop() override { calls << QStringLiteral("stop"); }
};

// Keeps the order given and does not sort, because feed order is part of what toShow() is tested
// on. Build 30 gets the version text "1.30"; the date is the same throughout.
QList<ReleaseNote> notes(std::initializer_list<qint64> builds)
{
    QList<ReleaseNote> list;
    for (qint64 build : builds)
        list.append({QStringLiteral("1.%1").arg(build), build, QStringLiteral("2026-01-01"), QString()});
    return list;
}

// Reduces the notes to build numbers in their order, so a comparison covers which notes were
// chosen and how they are arranged.
QList<qint64> buildsOf(const QList<ReleaseNote> &list)
{
    QList<qint64> builds;
    for (const ReleaseNote &note : list)
        builds << note.build;
    return builds;
}
}

// The slots share no members, but shared services and the RemoteWindowRestore path are
// process-wide. A slot that changes one has to put it back before it ends.
class ServiceSeamsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Callers reach the service through shared(); a test's fake sees their calls, and
    // taking it away brings back the build's own instance.
    void recordingFakesReplaceTheShared()
    {
        RecordingServer server;
        RecordingPing ping;
        // The fakes live in this stack frame while shared() hands them out, so they must be
        // replaced again before the slot returns.
        OrchestrationServer::setShared(&server);
        TelemetryPing::setShared(&ping);
        OrchestrationServer::shared().start(std::nullopt);
        OrchestrationServer::shared().start(QStringLiteral("/run/x.sock"));
        OrchestrationServer::shared().stop();
        TelemetryPing::shared().start();
        // The reset comes before the comparisons because a failing QCOMPARE returns from the slot
        // at once and would leave shared() with a dead object.
        OrchestrationServer::setShared(nullptr);
        TelemetryPing::setShared(nullptr);
        QCOMPARE(server.calls, QStringList({"start:-", "start:/run/x.sock", "stop"}));
        QCOMPARE(ping.calls, QStringList({"start"}));
        // After the reset shared() must still give a usable object. A different address shows the
        // fake is gone, and not listening shows that the recorded start calls left no real server
        // running.
        QVERIFY(&OrchestrationServer::shared() != &server);
        QVERIFY(!OrchestrationServer::shared().isListening());
    }

    // The alerts go through the shared presenter; a scripted one answers and keeps the
    // texts, in the order shown.
    void crownAlertsThroughThePresenter()
    {
        // The presenter is not handed to the flow; it receives the alerts because it exists, so it
        // has to be created before the first one.
        ScriptedDialogPresenter presenter;
        const auto codex = AgentRegistry::provider(QStringLiteral("codex"));
        CrownSessionFlow::presentConversationRunningAlert(*codex);
        CrownSessionFlow::presentResumeFailedAlert(*codex);
        // The list is flat: title, text and button for each alert, so two alerts make six strings.
        QCOMPARE(presenter.shown,
                 QStringList({"This conversation is running",
                              "Codex says this session is active right now — maybe in another window or another app "
                              "on this machine. Wait for it to finish, or pick a different conversation.",
                              "OK", "Can't continue that conversation",
                              "Codex no longer has this session — its log may have been cleared since the list was "
                              "shown. Pick a different conversation, or start a new one.",
                              "OK"}));
        // An agent that keeps no crown history: a new conversation, the picker never asked.
        std::optional<std::optional<CrownSessionPickerChoice>> choice;
        bool pickerAsked = false;
        // Both callbacks write to locals of this slot by reference, and the completion runs after
        // the call has returned. The slot therefore has to stay in its frame until the answer is
        // in.
        CrownSessionFlow::presentHistoryIfAny(*codex, TestHome::path(), [&](auto c) { choice = c; },
                                              [&](const QList<CrownSessionEntry> &, CrownSessionFlow::Completion) {
                                                  pickerAsked = true;
                                              });
        QVERIFY(!choice); // never synchronously
        // Runs the event loop while it waits, which is what lets the deferred completion arrive.
        QTRY_VERIFY(choice.has_value());
        // The outer optional says that the completion ran, the inner one that it carried a choice.
        // A choice without a resume value means a new conversation.
        QVERIFY(choice->has_value() && !(*choice)->resume);
        QVERIFY(!pickerAsked);
    }

    // The slash after the host belongs to an absolute path but not to a home path: "/x" stays
    // "/x", while "/~/code/app" becomes "~/code/app". For rows that do not parse, the path column
    // is not looked at.
    void remoteIdentities_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<QString>("path");
        QTest::newRow("host and path")
            << "remote://10ca1000-0000-4000-8000-000000000001/home/me/app" << true << "/home/me/app";
        QTest::newRow("upper-case uuid") << "remote://10CA1000-0000-4000-8000-000000000001/x" << true << "/x";
        // With no slash after the host there is no path, and that is a failure; a single slash is
        // already a valid path, the root.
        QTest::newRow("host only, no slash") << "remote://10ca1000-0000-4000-8000-000000000001" << false << "";
        QTest::newRow("root") << "remote://10ca1000-0000-4000-8000-000000000001/" << true << "/";
        QTest::newRow("home") << "remote://10ca1000-0000-4000-8000-000000000001/~" << true << "~";
        QTest::newRow("under home") << "remote://10ca1000-0000-4000-8000-000000000001/~/code/app" << true << "~/code/app";
        QTest::newRow("trailing blanks dropped") << "remote://10ca1000-0000-4000-8000-000000000001/ \t" << true << "/";
        QTest::newRow("one slash") << "remote:/10ca1000-0000-4000-8000-000000000001/x" << false << "";
        QTest::newRow("not a uuid") << "remote://myhost/home/me" << false << "";
        QTest::newRow("a local folder") << "/home/me/app" << false << "";
    }
    void remoteIdentities()
    {
        QFETCH(QString, identity);
        QFETCH(bool, parses);
        QFETCH(QString, path);
        const auto project = RemoteProject::parse(identity);
        QCOMPARE(project.has_value(), parses);
        // Rows that must not parse end here, since reading an empty optional is undefined.
        if (!project)
            return;
        // Rows that parse have to carry the local host's ID, so a new row with another uuid would
        // fail here. The upper-case row shows that letter case does not make a different host.
        QCOMPARE(project->hostID, RemoteHost::localHostID());
        QCOMPARE(project->path, path);
        // Writing the project out and parsing it again must give an equal project. The text itself
        // may differ from the input, as with the dropped trailing blanks.
        QCOMPARE(RemoteProject::parse(project->identity()), project);
    }

    // A window's manager holds its host link weakly: a link that went away is no link,
    // never a dangling one.
    void managerHoldsTheHostLinkWeakly()
    {
        SessionManager manager;
        QVERIFY(!manager.remoteProject() && !manager.hostLink());
        // The link has no parent and is deleted by this slot, so the manager must not take
        // ownership of it.
        auto *link = new HostProjectLink;
        manager.setRemoteProject(RemoteProject{RemoteHost::localHostID(), QStringLiteral("/srv/app")});
        manager.setHostLink(link);
        QCOMPARE(manager.hostLink(), link);
        delete link;
        QCOMPARE(manager.hostLink(), nullptr);
        // Link and project are separate: losing the link leaves the manager's project in place.
        QCOMPARE(manager.remoteProject()->path, QStringLiteral("/srv/app"));
    }

    // "box" is the host name passed to displayName(). It is used for paths with no last component
    // of their own, "/" and "~"; "/srv/app/" still gives "app".
    void remoteNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("last component") << "/srv/app" << "app";
        QTest::newRow("trailing slash") << "/srv/app/" << "app";
        QTest::newRow("root") << "/" << "box";
        QTest::newRow("home") << "~" << "box";
        QTest::newRow("identity path without slash") << "proj" << "proj";
    }
    void remoteNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        // The extra parentheses are needed because QCOMPARE is a macro and would split its
        // arguments at the comma inside the braces.
        QCOMPARE((RemoteProject{RemoteHost::localHostID(), path}.displayName(QStringLiteral("box"))), name);
    }

    void remoteWindowsFile()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("remote-windows"));
        // The path is static and would stay set for later slots, so the last line of this slot
        // takes the test's file away again.
        RemoteWindowRestore::setPath(dir + QStringLiteral("/remote_windows.json"));
        const QString a = QStringLiteral("remote://10ca1000-0000-4000-8000-000000000001/a");
        const QString b = QStringLiteral("remote://10ca1000-0000-4000-8000-000000000001/b");
        QVERIFY(RemoteWindowRestore::load().isEmpty());
        // Local folders and repeats do not come back: {a, "/local/folder", a, b} is read as {a,
        // b}, with the first a keeping its place.
        RemoteWindowRestore::save({a, QStringLiteral("/local/folder"), a, b});
        QCOMPARE(RemoteWindowRestore::load(), QStringList({a, b}));
        // From [a, b], closing a leaves [b], and opening it again puts it at the end: [b, a]. The
        // first call names an entry already listed and leaves no trace in the result.
        RemoteWindowRestore::noteOpened(a);
        RemoteWindowRestore::noteClosed(a);
        RemoteWindowRestore::noteOpened(a);
        QCOMPARE(RemoteWindowRestore::load(), QStringList({b, a}));
        {
            // Reads the raw file, since a round trip through load() alone would not notice a
            // change of the stored form, an object with a "windows" array. The block closes the
            // file before it is rewritten below.
            QFile written(RemoteWindowRestore::path());
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(QJsonDocument::fromJson(written.readAll()).object().value(QStringLiteral("windows")).toArray(),
                     (QJsonArray{b, a}));
        }
        // One bad element does not cost the others.
        QFile file(RemoteWindowRestore::path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The elements are a number, a remote identity and a local path, and only the identity is
        // kept. The text is also a bare array without the "windows" object, which load() must
        // accept too.
        file.write("[3, \"" + b.toUtf8() + "\", \"/tmp\"]");
        // QFile buffers its writes, so without the close load() could find the file still empty.
        file.close();
        QCOMPARE(RemoteWindowRestore::load(), QStringList({b}));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not json");
        file.close();
        QVERIFY(RemoteWindowRestore::load().isEmpty());
        RemoteWindowRestore::setPath(QString());
    }

    // flock locks belong to the open file, so a second descriptor in this process meets
    // the lock just as host mode's would.
    void hostRunningTest()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("host-lock"));
        QVERIFY(!HostInstanceLock::isHostRunning(dir));
        // Asking must not create the lock file as a side effect.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/host.lock")));
        QFile lockFile(dir + QStringLiteral("/host.lock"));
        QVERIFY(lockFile.open(QIODevice::WriteOnly));
        // The file exists now but nobody holds a lock on it, so its mere presence must not count
        // as a running host.
        QVERIFY(!HostInstanceLock::isHostRunning(dir));
        // LOCK_NB makes a lock held elsewhere a failed check instead of an endless wait.
        QCOMPARE(::flock(lockFile.handle(), LOCK_EX | LOCK_NB), 0);
        QVERIFY(HostInstanceLock::isHostRunning(dir));
        ::flock(lockFile.handle(), LOCK_UN);
        QVERIFY(!HostInstanceLock::isHostRunning(dir));
        // Asking released its own lock: host mode can still take it.
        QCOMPARE(::flock(lockFile.handle(), LOCK_EX | LOCK_NB), 0);
    }

    // Host mode locks only a regular file, so a FIFO at the lock's name means no host; the
    // question is asked at launch and by every update check, and must not wait for a writer.
    void hostRunningTestWithAFifoAtTheLockName()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("host-lock-fifo"));
        const QString fifo = dir + QStringLiteral("/host.lock");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Starts as true, so the last check passes only if the question really answered no.
        bool running = true;
        // A plain open of a FIFO for reading blocks until a writer comes. The time limit turns
        // such a hang into a failed check.
        QVERIFY2(FifoWait::returnsWithin([&running, dir] { running = HostInstanceLock::isHostRunning(dir); }, {fifo}),
                 "the question waited for a writer on the FIFO");
        QVERIFY(!running);
    }

    // "Newer" is strict: with 15 last seen, 30 and 20 are shown and 10 is not; with 30 last seen,
    // 30 is not new. When nothing is newer, the first note by position is shown, so {118, 130}
    // with 130 seen gives 118.
    void releaseNotesToShow_data()
    {
        QTest::addColumn<QList<qint64>>("builds");
        QTest::addColumn<qint64>("lastSeen");
        QTest::addColumn<QList<qint64>>("shown");
        QTest::newRow("newer ones in feed order") << QList<qint64>{30, 20, 10} << qint64(15) << QList<qint64>{30, 20};
        QTest::newRow("all seen: the first alone") << QList<qint64>{30, 20} << qint64(30) << QList<qint64>{30};
        QTest::newRow("feed not sorted: newer ones in feed order")
            << QList<qint64>{118, 130, 125} << qint64(120) << QList<qint64>{130, 125};
        QTest::newRow("all seen, feed not sorted: the first alone, not the highest")
            << QList<qint64>{118, 130} << qint64(130) << QList<qint64>{118};
        // An empty feed has no first note to fall back on, so the result is empty as well.
        QTest::newRow("nothing at all") << QList<qint64>{} << qint64(0) << QList<qint64>{};
    }
    void releaseNotesToShow()
    {
        QFETCH(QList<qint64>, builds);
        QFETCH(qint64, lastSeen);
        QFETCH(QList<qint64>, shown);
        QList<ReleaseNote> list;
        // notes() takes an initializer list, which cannot be made from a QList at run time, so the
        // list is joined from single notes.
        for (qint64 build : builds)
            list += notes({build});
        QCOMPARE(buildsOf(WhatsNewFeed::toShow(list, lastSeen)), shown);
        QCOMPARE(WhatsNewFeed::releasesPageURL(QStringLiteral("v1")).query(), QStringLiteral("channel=v1"));
    }

    // Every symbol the windows name draws something; unknown names give an empty icon.
    void windowSymbols_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("drawn");
        for (const char *name : {"magnifyingglass", "folder", "gearshape", "bubble.left", "bubble.left.and.bubble.right",
                                 "rectangle.grid.2x2", "sidebar.left", "sidebar.right", "eye", "eye.slash",
                                 "arrow.triangle.branch", "arrow.triangle.pull", "cpu", "network", "xmark.circle.fill",
                                 "sparkles", "crown", "shield", "terminal", "trash", "plus.circle", "tray.full",
                                 "play.circle.fill", "exclamationmark.circle.fill", "pawprint", "chevron.down",
                                 "arrow.down.right.and.arrow.up.left", "plus", "mic", "arrow.up.circle.fill",
                                 "checkmark"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // The status bar's own.
        for (const char *name : {"tray.full", "terminal.fill", "memorychip", "mic.fill"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        QTest::newRow("unknown") << QStringLiteral("no.such.symbol") << false;
    }
    void windowSymbols()
    {
        QFETCH(QString, name);
        QFETCH(bool, drawn);
        const AgentIcon icon = AgentIcons::symbolImage(name, Qt::white, 18);
        QCOMPARE(!icon.isNull(), drawn);
        // An empty icon has no pixels to examine.
        if (!drawn)
            return;
        const QImage image = icon.toImage(2.0);
        // Counts pixels more than about half opaque, so faint smoothed edges do not count as ink.
        // The bounds scale with the picture: at 36 by 36, for example, more than 20 and fewer than
        // 972 pixels must be lit.
        int lit = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                lit += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        // Ink, but not a filled square: a symbol, not a blot.
        QVERIFY2(lit > 20 && lit < image.width() * image.height() * 3 / 4, qPrintable(QString::number(lit)));
    }
};

// Stands inside the namespace so that it can name the class without a qualifier.
QRVN_TEST(ServiceSeamsTest)
} // namespace TestFile_ServiceSeamsTest

#include "ServiceSeamsTest.moc"
