#include "GitRepoFixture.h"
#include "HostWorkspacePosts.h"
#include "RealHost.h"
#include "TestRegistry.h"

#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WakeMonitor.h"
#include "QRVNFileEditor.h"
#include "QRVNStatusBar.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QDBusConnection>
#include <QLabel>
#include <QPlainTextEdit>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace TestFile_HostWorkspaceMirrorTest {
namespace {
// Hands every request to a real client of the host and counts them; the real client's
// events and states pass through.
class CountingClient : public HostClient
{
public:
    explicit CountingClient(HostClient *inner)
        : m_inner(inner)
    {
        QObject::connect(inner, &HostClient::eventReceived, this, &HostClient::eventReceived);
        QObject::connect(inner, &HostClient::stateChanged, this,
                         [this] { setState(m_inner->state(), m_inner->stateText()); });
        setState(inner->state(), inner->stateText());
    }
    QList<QPair<QString, QJsonObject>> sent;
    int answered = 0;

    void request(const QString &method, const QJsonObject &params, std::optional<double> timeout,
                 Completion completion) override
    {
        sent << qMakePair(method, params);
        m_inner->request(method, params, timeout, [this, completion](const Reply &reply) {
            ++answered;
            completion(reply);
        });
    }
    void reconnectNow() override { m_inner->reconnectNow(); }
    // The "path" of every "fs.list" sent, relative to the project.
    QStringList listed() const
    {
        QStringList paths;
        for (const auto &[method, params] : sent) {
            if (method == QLatin1String("fs.list"))
                paths << params.value(QStringLiteral("path")).toString();
        }
        return paths;
    }

private:
    HostClient *m_inner;
};

// A link to a project of this computer's real host, outside any window, through its own
// pool and a counting client; the workspace changes posted for it as "kind" or
// "kind:dirs".
struct HostProject
{
    WakeMonitor wake{QDBusConnection(QStringLiteral("no-bus"))};
    HostClientPool pool{&HostClientPool::makeTransport, QList<double>{0.3}, 0, 10, &wake, 3000};
    std::unique_ptr<CountingClient> client;
    SessionManager manager;
    HostProjectLink link;
    HostWorkspacePosts recorder{&manager};
    QStringList &posts = recorder.posts;

    bool open(const QString &path)
    {
        HostClient *real = pool.acquire(RemoteHost::localHostID());
        if (!QTest::qWaitFor([real] { return real->state() == HostClient::State::connected; }, 15000))
            return false;
        client = std::make_unique<CountingClient>(real);
        link.setClient(client.get());
        link.setRemote(RemoteProject{RemoteHost::localHostID(), path});
        link.setHostName(QStringLiteral("here"));
        link.setManager(&manager);
        link.start();
        // The sync ends with the mirror's first git state.
        return QTest::qWaitFor([this] { return link.synced() && mirror()->gitStatus() && mirror()->worktrees(); },
                               15000);
    }
    ~HostProject()
    {
        link.stop();
        link.setClient(nullptr);
        if (client)
            pool.release(RemoteHost::localHostID());
    }
    HostWorkspaceMirror *mirror() { return link.workspace(); }

    // Loads the rows with these folders (relative) open; "<pending>" when none came.
    QString load(const QStringList &open)
    {
        const QString root = *link.hostPath();
        QSet<QString> expanded;
        for (const QString &folder : open)
            expanded.insert(root + QLatin1Char('/') + folder);
        std::optional<HostWorkspaceMirror::Rows> rows;
        mirror()->loadFileRows(expanded, true, true, [&rows](const HostWorkspaceMirror::Rows &r) { rows = r; });
        if (!QTest::qWaitFor([&rows] { return rows.has_value(); }, 15000))
            return QStringLiteral("<pending>");
        return hostRowsText(*rows);
    }
    QStringList cached()
    {
        QStringList keys = mirror()->listings().keys();
        keys.sort();
        return keys;
    }
    // Waits until every request sent so far has its answer.
    bool settled()
    {
        return QTest::qWaitFor([this] { return client->answered == client->sent.size(); }, 15000);
    }
};

QString makeProject(const QString &name)
{
    const QString repo = GitRepoFixture::makeRepo(name);
    if (repo.isEmpty())
        return {};
    for (const char *file : {"a/c/deep.txt", "a/x.txt", "b/y.txt", "top.txt"})
        GitRepoFixture::writeFile(repo + QLatin1Char('/') + QLatin1String(file), "text\n");
    return GitRepoFixture::commitAll(repo, QStringLiteral("tree")) ? repo : QString();
}

const QString kTree = QStringLiteral("0:a/ 1:c/ 2:deep.txt 1:x.txt 0:b/ 1:y.txt 0:README.md 0:top.txt");
}

// The host workspace mirror against a real `quorvane host` over the local socket, the
// project a real git repository: the file tree's walk and its cache, the host's change
// events for files, commits and worktrees, file contents as read, and a window's host
// file tab following an edit made on the host.
class HostWorkspaceMirrorTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<RealHost> m_host;

private Q_SLOTS:
    void initTestCase()
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        // The host rescans git state this long after changes settle; the default second
        // only makes the test slower.
        qputenv("QRVN_HOST_RESCAN_DELAY_MS", "200");
        m_host = std::make_unique<RealHost>();
        QVERIFY2(m_host->start(), qPrintable(m_host->log()));
    }
    void cleanupTestCase()
    {
        if (m_host)
            QVERIFY(m_host->stop());
        qunsetenv("QRVN_HOST_RESCAN_DELAY_MS");
    }

    // Two loads at once walk the tree one level per pass, every folder listed once and
    // shared by both; a file made on the host drops only its folder's listing.
    void walkAndChangedFolder()
    {
        const QString repo = makeProject(QStringLiteral("ws-walk"));
        QVERIFY(!repo.isEmpty());
        HostProject p;
        QVERIFY(p.open(repo));
        const QStringList open{"a", "a/c", "b"};
        const QString root = *p.link.hostPath();
        QSet<QString> expanded;
        for (const QString &folder : open)
            expanded.insert(root + QLatin1Char('/') + folder);
        QStringList both;
        for (int i = 0; i < 2; ++i)
            p.mirror()->loadFileRows(expanded, true, true,
                                     [&both](const HostWorkspaceMirror::Rows &rows) { both << hostRowsText(rows); });
        QTRY_COMPARE_WITH_TIMEOUT(both.size(), 2, 15000);
        QCOMPARE(both, (QStringList{kTree, kTree}));
        QCOMPARE(p.client->listed(), (QStringList{"", "a", "b", "a/c"}));
        QCOMPARE(p.mirror()->watching(), std::optional<QSet<QString>>(QSet<QString>{"", "a", "a/c", "b"}));

        p.posts.clear();
        QVERIFY(GitRepoFixture::writeFile(repo + QStringLiteral("/b/new.txt"), "new\n"));
        QTRY_VERIFY_WITH_TIMEOUT(p.posts.contains(QStringLiteral("files:") + root + QStringLiteral("/b")), 15000);
        QCOMPARE(p.cached(), (QStringList{"", "a", "a/c"}));
        QCOMPARE(p.load(open), QStringLiteral("0:a/ 1:c/ 2:deep.txt 1:x.txt 0:b/ 1:new.txt 1:y.txt 0:README.md 0:top.txt"));
        QCOMPARE(p.client->listed(), (QStringList{"", "a", "b", "a/c", "b"}));
    }

    // A folder closed in the tree is no longer watched, so the host does not tell of its
    // changes: its listing is not kept either, and opening it again lists it afresh.
    void closedFolderIsListedAfresh()
    {
        const QString repo = makeProject(QStringLiteral("ws-closed"));
        QVERIFY(!repo.isEmpty());
        HostProject p;
        QVERIFY(p.open(repo));
        QCOMPARE(p.load({"a"}), QStringLiteral("0:a/ 1:c/ 1:x.txt 0:b/ 0:README.md 0:top.txt"));
        QCOMPARE(p.load({}), QStringLiteral("0:a/ 0:b/ 0:README.md 0:top.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(p.mirror()->watching() && !p.mirror()->watching()->contains(QStringLiteral("a")), 15000);
        QVERIFY(p.settled());
        QVERIFY(GitRepoFixture::writeFile(repo + QStringLiteral("/a/new.txt"), "new\n"));
        QCOMPARE(p.load({"a"}), QStringLiteral("0:a/ 1:c/ 1:new.txt 1:x.txt 0:b/ 0:README.md 0:top.txt"));
    }

    // A folder of tens of thousands of long names opened in the tree: its listing comes
    // (its first part), and the connection to the host stays up all along. A listing too
    // long for one line of the protocol dropped the connection, and each reconnect's
    // reload, asking for the same folder, dropped it again.
    void hugeFolderKeepsTheConnection()
    {
        const QString repo = makeProject(QStringLiteral("ws-huge"));
        QVERIFY(!repo.isEmpty());
        QVERIFY(QDir().mkpath(repo + QStringLiteral("/many")));
        const QByteArray stem(240, 'n');
        for (int i = 0; i < 27000; ++i) {
            const QByteArray path = QFile::encodeName(repo + QStringLiteral("/many/")) + QByteArray::number(100000 + i) + stem;
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        HostProject p;
        QVERIFY(p.open(repo));
        QStringList states;
        QObject::connect(p.client.get(), &HostClient::stateChanged, p.client.get(),
                         [&states, &p] { states << QString::number(int(p.client->state())) + p.client->stateText(); });
        const QString rows = p.load({"many"});
        QVERIFY2(rows.startsWith(QStringLiteral("0:a/ 0:b/ 0:many/ 1:100000") + QString::fromLatin1(stem) + QLatin1Char(' ')),
                 qPrintable(rows.left(200) + QStringLiteral(" / states: ") + states.join(QLatin1Char(','))));
        QVERIFY2(rows.count(QStringLiteral(" 1:1")) > 1000, qPrintable(rows.left(200)));
        QCOMPARE(p.client->state(), HostClient::State::connected);
        QCOMPARE(states, QStringList());
    }

    // A commit posts "git", a worktree added with git posts "worktrees" and names its
    // branch; asking again for the same state posts nothing.
    void gitStateFollowsTheHost()
    {
        const QString repo = makeProject(QStringLiteral("ws-git"));
        QVERIFY(!repo.isEmpty());
        HostProject p;
        QVERIFY(p.open(repo));
        QCOMPARE(p.mirror()->branchForWorktree(std::nullopt), std::optional<QString>("main"));
        QCOMPARE(p.mirror()->isRepo(), true);
        const std::optional<QString> firstHead = p.mirror()->gitStatus()->head;

        p.posts.clear();
        QVERIFY(GitRepoFixture::writeFile(repo + QStringLiteral("/top.txt"), "changed\n"));
        QVERIFY(GitRepoFixture::commitAll(repo, QStringLiteral("change")));
        QTRY_VERIFY_WITH_TIMEOUT(p.posts.contains(QStringLiteral("git")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(p.mirror()->gitStatus()->head != firstHead, 15000);
        QCOMPARE(p.mirror()->gitStatus()->head, std::optional<QString>(GitRepoFixture::gitOut(repo, {"rev-parse", "HEAD"}).left(12)));

        const QString worktree = QFileInfo(repo).path() + QStringLiteral("/ws-git-feature");
        QCOMPARE(GitRepoFixture::git(repo, {"worktree", "add", "-q", "-b", "feature", worktree}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(p.posts.contains(QStringLiteral("worktrees")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(p.mirror()->branchForWorktree(worktree), std::optional<QString>("feature"), 15000);
        QCOMPARE(p.mirror()->worktrees()->size(), 2);

        // Let the host's rescans settle, then ask for the same state again.
        QTest::qWait(1500);
        QVERIFY(p.settled());
        p.posts.clear();
        const qsizetype before = p.client->sent.size();
        p.mirror()->refresh();
        QCOMPARE(p.client->sent.size(), before + 2);
        QVERIFY(p.settled());
        QTest::qWait(200);
        QCOMPARE(p.posts, QStringList());
    }

    // What "fs.read" gives: UTF-8, Latin-1 when not UTF-8, no text for binary content,
    // and the first MiB of a long file without the character the cut split.
    void fileContents_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text"); // "<none>" for no text
        QTest::addColumn<bool>("binary");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("utf-8") << QByteArray("h\xc3\xa9llo \xe2\x9c\x93\n") << QStringLiteral("héllo ✓\n") << false << false;
        QTest::newRow("latin-1") << QByteArray("caf\xe9\n") << QStringLiteral("café\n") << false << false;
        QTest::newRow("binary") << QByteArray("\x00\x01\x02png", 6) << QStringLiteral("<none>") << true << false;
        const QByteArray head = "\xc3\xa9" + QByteArray(1048573, 'a');
        QTest::newRow("long utf-8 cut inside a character")
            << QByteArray(head + "\xc3\xa9 tail") << QString::fromUtf8(head) << false << true;
    }
    void fileContents()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(bool, binary);
        QFETCH(bool, truncated);
        static QString repo;
        if (repo.isEmpty())
            repo = GitRepoFixture::makeRepo(QStringLiteral("ws-read"));
        QVERIFY(!repo.isEmpty());
        const QString path = repo + QStringLiteral("/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        QVERIFY(GitRepoFixture::writeFile(path, bytes));
        HostProject p;
        QVERIFY(p.open(repo));
        std::optional<HostWorkspaceMirror::ReadResult> read;
        p.mirror()->readFile(path, [&read](const HostWorkspaceMirror::ReadResult &r) { read = r; });
        QTRY_VERIFY_WITH_TIMEOUT(read.has_value(), 15000);
        QVERIFY2(read->content, qPrintable(read->error ? read->error->localizedDescription() : QString()));
        QCOMPARE(read->content->text.value_or(QStringLiteral("<none>")), text);
        QCOMPARE(read->content->binary, binary);
        QCOMPARE(read->content->truncated, truncated);
        QCOMPARE(read->content->size, qint64(bytes.size()));
    }

    // A window's host file tab reads the file again when the host reports its folder
    // changed, also when the file tree does not show that folder (it starts with the
    // project folder alone open); the status bar names the host's branch.
    void fileTabFollowsTheHost_data()
    {
        QTest::addColumn<QString>("file");   // relative to the project
        QTest::addColumn<QString>("folder"); // the folder the host must watch, relative
        QTest::newRow("in the folder the tree shows") << QStringLiteral("notes.txt") << QString();
        QTest::newRow("in a folder the tree does not show") << QStringLiteral("a/c/notes.txt") << QStringLiteral("a/c");
    }
    void fileTabFollowsTheHost()
    {
        QFETCH(QString, file);
        QFETCH(QString, folder);
        const QString repo = makeProject(folder.isEmpty() ? QStringLiteral("ws-tab") : QStringLiteral("ws-tab-folder"));
        QVERIFY(!repo.isEmpty());
        const QString notes = repo + QLatin1Char('/') + file;
        QVERIFY(GitRepoFixture::writeFile(notes, "first version\n"));
        QRVNWindowController controller;
        controller.window()->resize(1000, 640);
        controller.window()->show();
        controller.openRemoteProject(RemoteProject{RemoteHost::localHostID(), repo}, QStringLiteral("here"));
        HostProjectLink *link = controller.sessionManager()->hostLink();
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(controller.statusBar()->branchLabel()->text(), QStringLiteral("main"), 15000);

        QRVNTerminalPane *pane = controller.terminalPane();
        pane->openHostFile(notes);
        const auto shown = [pane, notes] {
            QRVNFileEditor *editor = pane->fileEditors().value(notes);
            return editor ? editor->textView()->toPlainText() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("first version\n"), 15000);
        const auto watched = [link](const QString &relative) {
            return link->workspace()->watching() && link->workspace()->watching()->contains(relative);
        };
        QTRY_VERIFY_WITH_TIMEOUT(watched(folder), 15000);
        QTest::qWait(300); // the watch has reached the host before the edit

        QVERIFY(GitRepoFixture::writeFile(notes, "second version\n"));
        QTRY_COMPARE_WITH_TIMEOUT(shown(), QStringLiteral("second version\n"), 15000);
        // The tree's own folders stay watched beside the tab's; a closed tab's folder goes.
        QVERIFY(watched(QString()));
        pane->closeFile(notes);
        if (!folder.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(!watched(folder), 15000);
        QVERIFY(watched(QString()));
        controller.windowWillClose();
    }
};

QRVN_TEST(HostWorkspaceMirrorTest)
} // namespace TestFile_HostWorkspaceMirrorTest

#include "HostWorkspaceMirrorTest.moc"
