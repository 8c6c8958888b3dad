#include "GitRepoFixture.h"
#include "HostWire.h"
#include "HostWorkspaceCalls.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostRuntime.h"
#include "Host/HostServer.h"
#include "Host/HostToken.h"
#include "Host/HostWorkspace.h"
#include "Platform/PathEventsWatcher.h"

#include <QJsonArray>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <sys/inotify.h>

namespace TestFile_HostWorkspaceWatchTest {
using GitRepoFixture::commitAll;
using GitRepoFixture::git;
using GitRepoFixture::writeFile;

namespace {
// A greeted socket client that keeps every event it reads, to be taken by name.
class WatchClient
{
public:
    WatchClient(const QString &socket, const QString &token)
        : m_raw(socket)
    {
        m_greeted = m_raw.isConnected() && m_raw.greet(token).has_value();
    }
    bool greeted() const { return m_greeted; }
    void close() { m_raw.close(); }

    // The first unread event of that name; none after the time-out.
    std::optional<QJsonObject> take(const QString &name, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (qsizetype i = 0; i < m_events.size(); ++i) {
                if (m_events.at(i).value("event").toString() == name)
                    return m_events.takeAt(i);
            }
            if (deadline.hasExpired() || !readOne(int(qMax<qint64>(1, deadline.remainingTime()))))
                return std::nullopt;
        }
    }
    // Reads for the whole time; true when no event of that name came (or was unread).
    bool quiet(const QString &name, int ms)
    {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            readOne(int(qMax<qint64>(1, deadline.remainingTime())));
        return std::none_of(m_events.cbegin(), m_events.cend(),
                            [&name](const QJsonObject &event) { return event.value("event").toString() == name; });
    }
    void drop() { m_events.clear(); }

    // One request and its reply; events read meanwhile are kept.
    QJsonObject call(const QJsonObject &request)
    {
        if (!m_raw.write(HostProtocol::encode(request)))
            return {};
        for (;;) {
            const std::optional<QByteArray> line = m_raw.readLine();
            const std::optional<QJsonObject> message = line ? HostProtocol::decode(*line) : std::nullopt;
            if (!message)
                return {};
            if (message->contains("ok"))
                return *message;
            m_events << *message;
        }
    }

private:
    bool readOne(int timeoutMs)
    {
        const std::optional<QByteArray> line = m_raw.readLine(timeoutMs);
        if (!line)
            return false;
        if (const std::optional<QJsonObject> message = HostProtocol::decode(*line))
            m_events << *message;
        return true;
    }

    RawHostClient m_raw;
    bool m_greeted = false;
    QList<QJsonObject> m_events;
};

QByteArray record(int wd, uint32_t mask, const QByteArray &name = {})
{
    // The kernel pads names with zero bytes to a multiple of the record's alignment.
    const QByteArray padded = name.isEmpty() ? QByteArray() : name + QByteArray(16 - name.size() % 16, '\0');
    inotify_event event{};
    event.wd = wd;
    event.mask = mask;
    event.len = uint32_t(padded.size());
    QByteArray bytes(reinterpret_cast<const char *>(&event), sizeof event);
    return bytes + padded;
}

using Changes = QList<PathEventsWatcher::Change>;
using Steps = QList<PathEventsWatcher::Records::FolderStep>;
} // namespace


// A real host (runtime and socket server in this process) over a real repository: what
// its clients are told while files, commits and worktrees change.
class HostWorkspaceWatchTest : public QObject
{
    Q_OBJECT

    QString m_dir;
    QString m_project;
    std::unique_ptr<HostRuntime> m_runtime;
    std::unique_ptr<HostServer> m_server;
    std::atomic<int> m_scans{0};

    QString token() const { return *HostToken::read(m_dir + "/config"); }
    std::unique_ptr<WatchClient> connect()
    {
        return std::make_unique<WatchClient>(m_server->socketPath(), token());
    }
    QJsonObject request(WatchClient &client, const QString &op, QJsonObject args = {})
    {
        static int id = 100;
        args.insert("id", ++id);
        args.insert("op", op);
        if (!args.contains("project"))
            args.insert("project", m_project);
        return client.call(args);
    }
    // A rescan that finds what the last answers said sends nothing: the client asks first.
    void settle(WatchClient &client)
    {
        QCOMPARE(request(client, "worktrees.list").value("ok"), QJsonValue(true));
        QCOMPARE(request(client, "git.status").value("ok"), QJsonValue(true));
        QTest::qWait(400);
        client.drop();
    }

private Q_SLOTS:
    void init()
    {
        m_dir = TestHome::makeDir(QStringLiteral("watch"));
        m_project = GitRepoFixture::makeRepo(QStringLiteral("watch/proj"));
        QVERIFY(!m_project.isEmpty());
        QVERIFY(QDir().mkpath(m_project + "/src"));
        writeFile(m_project + "/.gitignore", "*.log\n.quorvane/\n");
        QVERIFY(commitAll(m_project, "ignore"));
        m_runtime = std::make_unique<HostRuntime>(m_dir + "/config");
        HostWorkspace &workspace = m_runtime->workspace();
        workspace.latency = 0.1;
        workspace.recomputeDelay = 0.2;
        m_scans = 0;
        workspace.scanWorktrees = [this](const QString &project) {
            ++m_scans;
            return HostWorktreeInfo::scan(project);
        };
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(m_project, false)));
        m_server = std::make_unique<HostServer>(m_dir + "/config", m_runtime.get(), m_dir + "/run/host.sock");
        QVERIFY(!m_server->start());
    }

    void cleanup()
    {
        m_server.reset();
        m_runtime.reset();
        QCoreApplication::processEvents();
    }

    // No client, no watch; the first hello watches every open project and the last
    // departure ends them all, including a client's folders.
    void watchesFollowClients()
    {
        HostWorkspace &workspace = m_runtime->workspace();
        QVERIFY(workspace.watchedProjects().isEmpty());
        auto first = connect();
        QVERIFY(first->greeted());
        QTRY_COMPARE(workspace.watchedProjects(), QStringList{m_project});
        QVERIFY(workspace.watcher(m_project));
        // Every folder, .git's included, has its watch.
        QVERIFY(workspace.watcher(m_project)->watchCount() > 10);
        auto second = connect();
        QVERIFY(second->greeted());
        const QString other = TestHome::makeDir(QStringLiteral("watch/other"));
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(other, false)));
        QCOMPARE(workspace.watchedProjects().size(), 2);
        QVERIFY(!m_runtime->closeProject(other));
        QCOMPARE(workspace.watchedProjects(), QStringList{m_project});
        first->close();
        QTest::qWait(200);
        QCOMPARE(workspace.watchedProjects(), QStringList{m_project});
        second->close();
        QTRY_VERIFY(workspace.watchedProjects().isEmpty());
        QVERIFY(!workspace.isActive());

        // A client that leaves without clearing its folders is dropped from the watch.
        auto peer = std::make_shared<WatchingPeer>();
        auto stays = std::make_shared<WatchingPeer>();
        m_runtime->registerClient(peer);
        m_runtime->registerClient(stays);
        workspace.setWatch(peer, m_project, {"src"});
        QCOMPARE(workspace.watchedDirs(peer.get(), m_project), QStringList{"src"});
        m_runtime->unregister(peer);
        QVERIFY(workspace.watchedDirs(peer.get(), m_project).isEmpty());
        QCOMPARE(workspace.watchedProjects(), QStringList{m_project});
    }

    // Each client hears only of the folders it watches.
    void changedFoldersReachTheirWatchers()
    {
        auto both = connect();
        auto srcOnly = connect();
        QVERIFY(both->greeted() && srcOnly->greeted());
        QCOMPARE(request(*both, "fs.watch", {{"dirs", QJsonArray{"", "src"}}}).value("ok"), QJsonValue(true));
        QCOMPARE(request(*srcOnly, "fs.watch", {{"dirs", QJsonArray{"src"}}}).value("ok"), QJsonValue(true));

        writeFile(m_project + "/root.txt", "r\n");
        std::optional<QJsonObject> told = both->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(*told, (QJsonObject{{"event", "fs.changed"}, {"project", m_project}, {"dirs", QJsonArray{""}}}));
        QVERIFY(srcOnly->quiet("fs.changed", 500));

        writeFile(m_project + "/src/main.c", "int main;\n");
        told = both->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src"});
        told = srcOnly->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src"});

        // A folder made later is watched too, and what was made in it at once is told.
        QVERIFY(QDir().mkpath(m_project + "/src/new/deeper"));
        told = srcOnly->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src"});
        QCOMPARE(request(*srcOnly, "fs.watch", {{"dirs", QJsonArray{"src/new/deeper"}}}).value("ok"), QJsonValue(true));
        srcOnly->drop();
        writeFile(m_project + "/src/new/deeper/x.txt", "x\n");
        told = srcOnly->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src/new/deeper"});
    }

    // A commit changes the git status; a new worktree changes the worktrees; an ignored
    // file changes neither and is only told to the folder's watchers.
    void gitAndWorktreeChanges()
    {
        auto client = connect();
        QVERIFY(client->greeted());
        QCOMPARE(request(*client, "fs.watch", {{"dirs", QJsonArray{""}}}).value("ok"), QJsonValue(true));
        settle(*client);

        writeFile(m_project + "/debug.log", "noise\n");
        QVERIFY(client->take("fs.changed"));
        QVERIFY(client->quiet("git.changed", 1500));
        QVERIFY(client->quiet("worktrees.changed", 10));
        // Rescans end once nothing changes: the scans themselves write nothing that is watched.
        const int scans = m_scans;
        QVERIFY(scans >= 1);
        QTest::qWait(1000);
        QCOMPARE(int(m_scans), scans);

        writeFile(m_project + "/README.md", "changed\n");
        QVERIFY(commitAll(m_project, "second"));
        // A scan may fall between the commit's steps and tell of them first.
        const QString head = GitRepoFixture::gitOut(m_project, {"rev-parse", "HEAD"}).left(12);
        std::optional<QJsonObject> status;
        do {
            status = client->take("git.changed");
            QVERIFY(status);
            QCOMPARE(status->value("project").toString(), m_project);
        } while (status->value("status").toObject().value("head").toString() != head);
        QVERIFY(client->take("worktrees.changed")); // the main worktree's head moved
        client->drop();

        const QString added = m_project + "-feature";
        QCOMPARE(git(m_project, {"worktree", "add", "-q", "-b", "feature", added}).exitCode, 0);
        const std::optional<QJsonObject> trees = client->take("worktrees.changed");
        QVERIFY(trees);
        QCOMPARE(trees->value("project").toString(), m_project);
        QCOMPARE(trees->value("is_repo"), QJsonValue(true));
        const QJsonArray list = trees->value("worktrees").toArray();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(1).toObject().value("path").toString(), added);
        QVERIFY(client->quiet("git.changed", 800));
    }

    // Changes during a scan set one follow-up, however many bursts arrive.
    void burstsDuringOneScan()
    {
        auto client = connect();
        QVERIFY(client->greeted());
        QCOMPARE(request(*client, "fs.watch", {{"dirs", QJsonArray{""}}}).value("ok"), QJsonValue(true));
        QSemaphore release;
        std::atomic<bool> inScan{false};
        m_runtime->workspace().scanWorktrees = [this, &release, &inScan](const QString &project) {
            if (++m_scans == 1) {
                inScan = true;
                release.tryAcquire(1, 20000);
            }
            return HostWorktreeInfo::scan(project);
        };
        writeFile(m_project + "/start.txt", "s\n");
        QVERIFY(client->take("fs.changed"));
        QTRY_VERIFY(inScan);
        for (int burst = 0; burst < 3; ++burst) {
            writeFile(m_project + QStringLiteral("/burst%1.txt").arg(burst), "b\n");
            QVERIFY(client->take("fs.changed"));
        }
        QCOMPARE(int(m_scans), 1);
        release.release();
        QTRY_COMPARE(int(m_scans), 2);
        QVERIFY(client->quiet("none", 1200));
        QCOMPARE(int(m_scans), 2);
    }

    // A project opened through a link is watched where it lies, and named as opened.
    void projectReachedThroughALink()
    {
        const QString link = TestHome::makeDir(QStringLiteral("watch/links")) + "/proj";
        QVERIFY(QFile::link(m_project, link));
        // One folder is one project, however it is named: the link opens once the folder's
        // own path is closed.
        QVERIFY(!m_runtime->closeProject(m_project));
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(link, false)));
        auto client = connect();
        QVERIFY(client->greeted());
        QCOMPARE(request(*client, "fs.watch", {{"project", link}, {"dirs", QJsonArray{"src"}}}).value("ok"),
                 QJsonValue(true));
        writeFile(m_project + "/src/through.txt", "t\n");
        std::optional<QJsonObject> told = client->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("project").toString(), link);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src"});
    }

    // The project folder deleted and made again while a client watches it: the client
    // hears of what is made in the new folder.
    void projectFolderMadeAgain()
    {
        auto client = connect();
        QVERIFY(client->greeted());
        QCOMPARE(request(*client, "fs.watch", {{"dirs", QJsonArray{"", "src"}}}).value("ok"), QJsonValue(true));
        QVERIFY(QDir(m_project).removeRecursively());
        std::optional<QJsonObject> told = client->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), (QJsonArray{"", "src"}));
        QVERIFY(QDir().mkpath(m_project + "/src"));
        told = client->take("fs.changed");
        QVERIFY(told);
        QVERIFY(told->value("dirs").toArray().contains(QJsonValue("")));
        QVERIFY(client->quiet("fs.changed", 600));
        client->drop();
        writeFile(m_project + "/src/new.c", "int x;\n");
        told = client->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), QJsonArray{"src"});
    }

    // An overflow of the kernel's queue: every watching client hears of all its folders.
    void overflowTellsEveryWatchedFolder()
    {
        auto client = connect();
        QVERIFY(client->greeted());
        QCOMPARE(request(*client, "fs.watch", {{"dirs", QJsonArray{"src", "", "a/b"}}}).value("ok"), QJsonValue(true));
        PathEventsWatcher *watcher = m_runtime->workspace().watcher(m_project);
        QVERIFY(watcher);
        // Folders whose records the kernel dropped are found by walking again.
        const int before = watcher->watchCount();
        QVERIFY(QDir().mkpath(m_project + "/late/inner"));
        watcher->feedRecords(record(-1, IN_Q_OVERFLOW));
        QCOMPARE(watcher->watchCount(), before + 2);
        const std::optional<QJsonObject> told = client->take("fs.changed");
        QVERIFY(told);
        QCOMPARE(told->value("dirs").toArray(), (QJsonArray{"", "a/b", "src"}));
    }

    // Records as the kernel writes them, some it rarely writes among them.
    void parseRecords_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<Changes>("changes");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QList<int>>("ignored");
        QTest::addColumn<bool>("rootGone");
        const QString root = "/r";
        QTest::newRow("overflow") << record(-1, IN_Q_OVERFLOW) << Changes{{root, true}} << Steps{} << QList<int>{}
                                  << false;
        QTest::newRow("file made in a folder") << record(2, IN_CREATE, "f.txt") << Changes{{"/r/a", false}} << Steps{}
                                               << QList<int>{} << false;
        QTest::newRow("folder made") << record(1, IN_CREATE | IN_ISDIR, "new")
                                     << Changes{{root, false}, {"/r/new", true}} << Steps{{"/r/new", true}}
                                     << QList<int>{} << false;
        QTest::newRow("folder moved away") << record(1, IN_MOVED_FROM | IN_ISDIR, "a") << Changes{{root, false}}
                                           << Steps{{"/r/a", false}} << QList<int>{} << false;
        QTest::newRow("watch removed") << record(2, IN_IGNORED) << Changes{} << Steps{} << QList<int>{2} << false;
        QTest::newRow("unknown watch") << record(9, IN_MODIFY, "x") << Changes{} << Steps{} << QList<int>{} << false;
        QTest::newRow("root deleted") << record(1, IN_DELETE_SELF) << Changes{{root, true}} << Steps{}
                                      << QList<int>{} << true;
        QTest::newRow("root moved away") << record(1, IN_MOVE_SELF) << Changes{{root, true}} << Steps{}
                                         << QList<int>{} << true;
        QTest::newRow("root's watch removed") << record(1, IN_IGNORED) << Changes{} << Steps{} << QList<int>{1} << true;
        QTest::newRow("folder below deleted itself") << record(2, IN_DELETE_SELF) << Changes{} << Steps{}
                                                     << QList<int>{} << false;
        QTest::newRow("cut record ends the buffer")
            << record(2, IN_MODIFY, "f") + record(1, IN_CREATE, "long-name").chopped(3) << Changes{{"/r/a", false}}
            << Steps{} << QList<int>{} << false;
        QTest::newRow("overflow after a change")
            << record(2, IN_MODIFY, "f") + record(-1, IN_Q_OVERFLOW) << Changes{{"/r/a", false}, {root, true}}
            << Steps{} << QList<int>{} << false;
    }
    void parseRecords()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(Changes, changes);
        QFETCH(Steps, steps);
        QFETCH(QList<int>, ignored);
        QFETCH(bool, rootGone);
        const QHash<int, QString> folders{{1, "/r"}, {2, "/r/a"}};
        const PathEventsWatcher::Records records = PathEventsWatcher::parseRecords(buffer, folders, "/r/");
        QCOMPARE(records.changes, changes);
        QCOMPARE(records.folders, steps);
        QCOMPARE(records.ignored, ignored);
        QCOMPARE(records.rootGone, rootGone);
    }
};

QRVN_TEST(HostWorkspaceWatchTest)
} // namespace TestFile_HostWorkspaceWatchTest

#include "HostWorkspaceWatchTest.moc"
