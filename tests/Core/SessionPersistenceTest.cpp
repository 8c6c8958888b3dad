/*
 * Checks how a project's tabs are saved to a JSON file in a config folder and read back. The disk
 * tests fill a SessionManager with sessions, save at once or through the delayed autosave, and
 * compare the file's text, mode, inode or decoded records. Several first put something else at the
 * file's path, such as broken JSON, a folder or a FIFO, and check what a load, save or clear
 * leaves behind. The path for a key comes from sessionsPath, whose answer can depend on which
 * project already holds the plain file name. The decoding and naming rules are tested from tables,
 * without touching the disk.
 */
#include "FakeAgentProvider.h"
#include "NoFreeDescriptor.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace TestFile_SessionPersistenceTest {
using Saved = SessionPersistence::SavedSession;

namespace {

std::shared_ptr<FakeAgentProvider> agentWithId(const QString &id)
{
    auto agent = std::make_shared<FakeAgentProvider>();
    agent->agentId = id;
    return agent;
}

Session *add(SessionManager &m, const QString &name, const QString &agentId, const QString &uuid,
             const std::optional<QString> &worktree = std::nullopt)
{
    // The uuid becomes the session's id, so a test that passes a fixed one can compare the saved
    // text exactly. Text that is no valid uuid would give a null id.
    auto *s = new Session(name, worktree, agentWithId(agentId), QUuid::fromString(uuid));
    s->setManager(&m);
    m.registerSession(s, false, false);
    return s;
}

// A file that cannot be opened gives the same empty array as an empty file, so compare the result
// with text that is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Tells whether a file was replaced between two looks: a save that puts a new file in place shows
// as another inode. A write into the existing file would go unnoticed. The -1 defaults stand for a
// path that stat could not read, so a missing file never equals a present one.
struct FileStamp
{
    qint64 inode = -1;
    int mode = -1;
    bool operator==(const FileStamp &) const = default;
};

FileStamp stampOf(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // The mask drops the file type bits: a regular file with mode 0100600 is kept as 0600.
    return {qint64(st.st_ino), int(st.st_mode & 0777)};
}

// Compared character by character with the saved file, so indentation, key order and the final
// newline all count. Keys are in alphabetical order. Values that are not set are left out, and so
// are "exited" and "dismissed" where they do not apply, while "isOrchestrator" is written even
// when false.
const char *kGolden = R"({
    "projectDir": "/w/My App",
    "sessions": [
        {
            "agentSessionID": "conv-1",
            "agentType": "claude",
            "isOrchestrator": true,
            "name": "Lead",
            "role": "orchestrator",
            "tabID": "11111111-1111-1111-1111-111111111111",
            "transcriptPath": "/h/.claude/projects/-w-My-App/conv-1.jsonl"
        },
        {
            "agentType": "codex",
            "dismissed": true,
            "exited": true,
            "isOrchestrator": false,
            "name": "Otter",
            "parentOrchestratorID": "11111111-1111-1111-1111-111111111111",
            "role": "plain",
            "spawnModel": "gpt-5-codex",
            "spawnReasoningEffort": "high",
            "tabID": "22222222-2222-2222-2222-222222222222",
            "worktreePath": "/w/My App/.quorvane/worktrees/otter"
        },
        {
            "agentType": "claude",
            "isOrchestrator": false,
            "name": "Watch",
            "remote": {
                "agentCommand": "claude",
                "agentID": "claude",
                "directory": "/srv/app",
                "hostID": "44444444-4444-4444-4444-444444444444",
                "hostName": "build box",
                "tmuxSession": "app-1"
            },
            "role": "duty",
            "tabID": "33333333-3333-3333-3333-333333333333"
        }
    ]
}
)";

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot it
// is named after, which then runs once for each row.
class SessionPersistenceTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void documentIsWrittenAsGiven()
    {
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-golden")));
        SessionManager m;
        m.setProjectDir(QStringLiteral("/w/My App"));
        Session *lead = add(m, "Lead", "claude", "11111111-1111-1111-1111-111111111111");
        lead->setRole(SessionRole::orchestrator);
        lead->setAgentSessionID(QStringLiteral("conv-1"));
        lead->setAgentTranscriptPath(QStringLiteral("/h/.claude/projects/-w-My-App/conv-1.jsonl"));
        Session *worker = add(m, "Otter", "codex", "22222222-2222-2222-2222-222222222222",
                              QStringLiteral("/w/My App/.quorvane/worktrees/otter"));
        // This is the uuid given to Lead above, so Otter's "parentOrchestratorID" in the expected
        // text repeats Lead's "tabID".
        worker->setParentOrchestratorId(lead->id());
        worker->setSpawnModel(QStringLiteral("gpt-5-codex"));
        worker->setSpawnReasoningEffort(QStringLiteral("high"));
        worker->setState(SessionState::exited);
        QVERIFY(m.dismissSession(worker->id()));
        // Five sessions are registered but three are expected in the file: this shell tab and the
        // mirror with its host binding must be left out.
        add(m, "shell", "shell", "55555555-5555-5555-5555-555555555555");
        Session *mirror = add(m, "Mirror", "claude", "66666666-6666-6666-6666-666666666666");
        mirror->setHostBinding(HostSessionBinding{});
        Session *duty = add(m, "Watch", "claude", "33333333-3333-3333-3333-333333333333");
        duty->setRole(SessionRole::duty);
        duty->setRemote(RemoteSessionSpec{QUuid::fromString(QStringLiteral("44444444-4444-4444-4444-444444444444")),
                                          "build box", "/srv/app", "claude", "claude", "app-1"});

        persistence.saveSessions(m);
        // In "/w/My App" both slashes and the blank turn into underscores, giving "_w_My_App".
        // After the prefix "sessions_" that makes two underscores in a row.
        const QString path = persistence.configDir() + QStringLiteral("/sessions__w_My_App.json");
        QCOMPARE(QString::fromUtf8(readAll(path)), QString::fromUtf8(kGolden));
        // The file and its folder must be open to their owner alone.
        QCOMPARE(stampOf(path).mode, 0600);
        QCOMPARE(stampOf(persistence.configDir()).mode, 0700);

        const auto loaded = persistence.loadSessionsFile(QStringLiteral("/w/My App"));
        QVERIFY(loaded);
        // records() makes the same selection from the live sessions as the save did, so equality
        // shows that the round trip lost nothing. The count below rules out two lists that agree
        // only because both are empty or too long.
        QCOMPARE(loaded->sessions, SessionPersistence::records(m.sessions()));
        QCOMPARE(loaded->sessions.size(), 3);
    }

    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("record"); // one record inside a valid document
        QTest::addColumn<QString>("role");      // empty: the document is rejected
        QTest::addColumn<QString>("worktree");

        QTest::newRow("no role, isOrchestrator true: crown")
            << QByteArray(R"({"name":"a","isOrchestrator":true})") << "orchestrator" << QString();
        QTest::newRow("role duty wins over isOrchestrator")
            << QByteArray(R"({"name":"a","isOrchestrator":true,"role":"duty"})") << "duty" << QString();
        QTest::newRow("unknown role falls back to isOrchestrator")
            << QByteArray(R"({"name":"a","isOrchestrator":true,"role":"captain"})") << "orchestrator" << QString();
        QTest::newRow("nothing said: plain") << QByteArray(R"({"name":"a"})") << "plain" << QString();
        // JSON allows a slash to be written as "\/", so the path must decode to "/w/x". The
        // unknown key is skipped rather than rejected.
        QTest::newRow("escaped slashes and unknown keys")
            << QByteArray(R"({"name":"a","worktreePath":"\/w\/x","future":1})") << "plain" << "/w/x";
        QTest::newRow("no name rejects the document") << QByteArray(R"({"agentType":"claude"})") << QString()
                                                      << QString();
        // Five of the six remote fields are present; "tmuxSession" is the one left out.
        QTest::newRow("incomplete remote rejects the document")
            << QByteArray(R"({"name":"a","remote":{"hostID":"44444444-4444-4444-4444-444444444444","hostName":"h",)"
                          R"("directory":"/d","agentID":"claude","agentCommand":"claude"}})")
            << QString() << QString();
        QTest::newRow("a flag of the wrong type rejects the document")
            << QByteArray(R"({"name":"a","exited":"yes"})") << QString() << QString();
    }

    void readingRules()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, role);
        QFETCH(QString, worktree);
        // The record under test comes second, after a valid one. A rejected row therefore shows
        // that one bad record fails the whole document instead of being dropped by itself.
        const QByteArray doc = R"({"projectDir":"\/p","sessions":[{"name":"ok"},)" + record + "]}";
        const auto file = SessionPersistence::SessionsFile::decode(doc);
        // An empty role in the table means that decoding must fail. Those rows end just below, as
        // there is no file to look into.
        QCOMPARE(file.has_value(), !role.isEmpty());
        if (!file)
            return;
        QCOMPARE(file->projectDir, QStringLiteral("/p"));
        // effectiveRole() settles between two fields: a known "role" wins, otherwise a true
        // "isOrchestrator" gives orchestrator, and with neither the tab is plain.
        QCOMPARE(sessionRoleRawValue(file->sessions.at(1).effectiveRole()), role);
        QCOMPARE(file->sessions.at(1).worktreePath.value_or(QString()), worktree);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("blanks and slashes") << "/Users/me/My App" << "sessions__Users_me_My_App.json";
        QTest::newRow("local key keeps colons") << "/w/a:b" << "sessions__w_a:b.json";
        QTest::newRow("remote key loses colons")
            << "remote://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/srv/app"
            << "sessions_remote___0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0_srv_app.json";
    }

    void fileNames()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        QCOMPARE(SessionPersistence::fileName(key), name);
    }

    void burstOfChangesGivesOneWrite()
    {
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-burst")));
        SessionManager m;
        m.setProjectDir(TestHome::makeDir(QStringLiteral("burst-project")));
        const QString path = persistence.sessionsPath(*m.projectKey());
        Session *s = add(m, "a", "claude", QUuid::createUuid().toString());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i) {
            m.renameSession(s->id(), QStringLiteral("name %1").arg(i));
            // Each call comes well inside the one second delay of the call before it, so the ten
            // renames should end in a single write that carries the last name.
            persistence.autosave(&m, 1.0);
        }
        // On a very slow machine the delay may run out during the loop and the file appear
        // rightly. This check then fails with its own message, before the next one can suggest
        // that the delay was ignored.
        QVERIFY2(clock.elapsed() < 1000 || !QFile::exists(path), "the burst took longer than the delay");
        QVERIFY(!QFile::exists(path));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 10000);
        const FileStamp first = stampOf(path);
        QTest::qWait(1500); // no second write follows
        // The wait of 1.5 s is longer than the delay, so a second pending write would have
        // replaced the file by now and changed its inode.
        QCOMPARE(stampOf(path), first);
        QCOMPARE(persistence.loadSessionsFile(*m.projectKey())->sessions.first().name, QStringLiteral("name 9"));

        // Only shell tabs left: saving keeps the file, the autosave removes it.
        m.closeSession(0);
        // A shell tab is never recorded, so after the close above the manager has nothing to put
        // in the file.
        add(m, "sh", "shell", QUuid::createUuid().toString());
        persistence.saveSessions(m);
        QCOMPARE(stampOf(path), first);
        persistence.autosave(&m, 0.05);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 10000);
    }

    // Changes that never pause for a whole delay (a crown whose usage keeps changing)
    // must not postpone the save for ever: it lands while they still come.
    void changesThatNeverPauseStillSave_data()
    {
        QTest::addColumn<int>("intervalMs");
        QTest::newRow("every 0.2 s") << 200;
        // At 800 ms apart, each change arrives before the one second delay has passed. A save that
        // started its wait afresh at each change would not run while they keep coming.
        QTest::newRow("just inside the quiet period") << 800;
    }
    void changesThatNeverPauseStillSave()
    {
        QFETCH(int, intervalMs);
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-trickle")));
        SessionManager m;
        m.setProjectDir(TestHome::makeDir(QStringLiteral("trickle-project")));
        const QString path = persistence.sessionsPath(*m.projectKey());
        // Both rows use the same folder names, so a file left by the first could satisfy the
        // existence check of the second.
        QFile::remove(path);
        Session *s = add(m, "a", "claude", QUuid::createUuid().toString());
        QElapsedTimer clock;
        clock.start();
        int change = 0;
        while (clock.elapsed() < 6000) {
            m.renameSession(s->id(), QStringLiteral("name %1").arg(change++));
            persistence.autosave(&m, 1.0);
            QTest::qWait(intervalMs);
        }
        // The last wait in the loop is 200 or 800 ms, shorter than the delay. A file found here
        // was therefore saved while changes were still coming, not after they stopped.
        QVERIFY2(QFile::exists(path), "six seconds of changes and still nothing saved");
        const QString saved = persistence.loadSessionsFile(*m.projectKey())->sessions.first().name;
        QVERIFY(saved.startsWith(QStringLiteral("name ")));
        // The save must hold a later state than the one at the first autosave call.
        QVERIFY(saved != QStringLiteral("name 0"));
    }

    // "/w/a b" and "/w/a_b" share a file name; neither project may lose its tabs.
    void collidingKeysKeepTheirOwnDocuments()
    {
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-collide")));
        SessionManager first, second;
        first.setProjectDir(QStringLiteral("/w/a b"));
        second.setProjectDir(QStringLiteral("/w/a_b"));
        add(first, "first", "claude", QUuid::createUuid().toString());
        add(second, "second", "claude", QUuid::createUuid().toString());
        // The blank in one key and the underscore in the other both end up as "_", so both keys
        // lead to this name. The project saved first gets it.
        const QString plain = persistence.configDir() + QStringLiteral("/sessions__w_a_b.json");

        persistence.saveSessions(first);
        QCOMPARE(persistence.sessionsPath(QStringLiteral("/w/a b")), plain);
        persistence.saveSessions(second);
        // Asked only now that the plain name belongs to the other project: the answer must be a
        // different path with the same beginning.
        const QString secondPath = persistence.sessionsPath(QStringLiteral("/w/a_b"));
        QVERIFY(secondPath != plain);
        QVERIFY(secondPath.startsWith(persistence.configDir() + QStringLiteral("/sessions__w_a_b")));
        QCOMPARE(persistence.loadSessionsFile(QStringLiteral("/w/a b"))->sessions.first().name, QStringLiteral("first"));
        QCOMPARE(persistence.loadSessionsFile(QStringLiteral("/w/a_b"))->sessions.first().name,
                 QStringLiteral("second"));

        // Clearing one never deletes the other's file, whichever goes first.
        persistence.clearSavedSessions(QStringLiteral("/w/a_b"));
        QVERIFY(QFile::exists(plain) && !QFile::exists(secondPath));
        // Saved while the first project still holds the plain name, so this document goes to a
        // separate path again. It must still be found there once the plain file is gone.
        persistence.saveSessions(second);
        persistence.clearSavedSessions(QStringLiteral("/w/a b"));
        QVERIFY(!QFile::exists(plain));
        QCOMPARE(persistence.loadSessionsFile(QStringLiteral("/w/a_b"))->sessions.first().name,
                 QStringLiteral("second"));
        // With its own file cleared, the first key must not pick up the document of the second.
        QVERIFY(!persistence.loadSessionsFile(QStringLiteral("/w/a b")));
    }

    void undecodableFileIsKeptAside()
    {
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-bad")));
        SessionManager m;
        m.setProjectDir(QStringLiteral("/w/bad"));
        add(m, "a", "claude", QUuid::createUuid().toString());
        const QString path = persistence.sessionsPath(QStringLiteral("/w/bad"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{ not json");
        file.close();
        QVERIFY(!persistence.loadSessionsFile(QStringLiteral("/w/bad")));
        persistence.saveSessions(m);
        // The save moves the unreadable text to a neighbour ending in ".bad" before writing a new
        // list at the old path, so the earlier content is not lost.
        QCOMPARE(readAll(path + QStringLiteral(".bad")), QByteArray("{ not json"));
        QVERIFY(persistence.loadSessionsFile(QStringLiteral("/w/bad")));
    }

    // A file that cannot be opened for the moment (every descriptor in use) tells nothing
    // of what it holds: a save or a clear then leaves it where and as it is, instead of
    // putting the owner's tabs aside as unreadable.
    void fileThatCannotBeOpenedIsLeftAlone_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("save") << false;
        QTest::newRow("clear") << true;
    }
    void fileThatCannotBeOpenedIsLeftAlone()
    {
        QFETCH(bool, clear);
        // The row's tag keeps the two runs in separate folders, which matters because the listing
        // below expects exactly one file.
        const QString dir = TestHome::makeDir(QStringLiteral("cfg-nofd-") + QTest::currentDataTag());
        SessionPersistence persistence(dir);
        SessionManager m;
        m.setProjectDir(QStringLiteral("/w/nofd"));
        add(m, "kept", "claude", QUuid::createUuid().toString());
        persistence.saveSessions(m);
        const QString path = persistence.sessionsPath(QStringLiteral("/w/nofd"));
        const QByteArray before = readAll(path);
        QVERIFY(before.contains("\"kept\""));
        // With a second tab the list differs from the one on disk, so a save that went through
        // after all would show in the bytes.
        add(m, "later", "claude", QUuid::createUuid().toString());
        {
            // Descriptors are scarce only while this object lives. The block ends before the
            // checks, since listing the folder and reading the file need descriptors themselves.
            const NoFreeDescriptor exhausted;
            QVERIFY(exhausted.set);
            if (clear)
                persistence.clearSavedSessions(QStringLiteral("/w/nofd"));
            else
                persistence.saveSessions(m);
        }
        // Just the one file may remain, with no ".bad" copy and no temporary file, hidden ones
        // included.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(path).fileName()});
        QCOMPARE(readAll(path), before);
        // Once it can be read again, saving goes on as before.
        persistence.saveSessions(m);
        QCOMPARE(persistence.loadSessionsFile(QStringLiteral("/w/nofd"))->sessions.size(), 2);
    }

    // A folder where the file should be is no list of ours: it is put aside and the tabs
    // saved, whatever errno an earlier call left behind.
    void folderInItsPlaceIsPutAside()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("cfg-folder"));
        SessionPersistence persistence(dir);
        SessionManager m;
        m.setProjectDir(QStringLiteral("/w/folder"));
        add(m, "kept", "claude", QUuid::createUuid().toString());
        const QString path = persistence.sessionsPath(QStringLiteral("/w/folder"));
        // The path is asked for first, while nothing is there, and the folder is then made at
        // exactly that place.
        QVERIFY(QDir().mkdir(path));
        QVERIFY(!QDir().mkdir(path)); // leaves EEXIST in errno, as any failed call before may
        persistence.saveSessions(m);
        QVERIFY(QFileInfo(path).isFile());
        QCOMPARE(persistence.loadSessionsFile(QStringLiteral("/w/folder"))->sessions.size(), 1);
    }

    // A FIFO at the file's place (or a link to one) held its reader until a writer came:
    // opening the project, or the next autosave, froze every window with it. It is read
    // as no list, and a save puts it aside.
    void noFileInItsPlaceHoldsNobody_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("save");
        QTest::newRow("FIFO, opening the project") << QStringLiteral("fifo") << false;
        QTest::newRow("FIFO, saving") << QStringLiteral("fifo") << true;
        QTest::newRow("link to a FIFO, saving") << QStringLiteral("link to fifo") << true;
        QTest::newRow("link to a FIFO, opening the project") << QStringLiteral("link to fifo") << false;
    }
    void noFileInItsPlaceHoldsNobody()
    {
        QFETCH(QString, kind);
        QFETCH(bool, save);
        // Numbers the rows so that each gets a new folder: mkfifo fails if something already
        // exists at its path.
        static int run = 0;
        const QString dir = TestHome::makeDir(QStringLiteral("cfg-fifo-%1").arg(++run));
        SessionPersistence persistence(dir);
        SessionManager m;
        const QString key = QStringLiteral("/w/fifo");
        m.setProjectDir(key);
        add(m, "kept", "claude", QUuid::createUuid().toString());
        const QString path = persistence.sessionsPath(key);
        // In the link rows the FIFO lies elsewhere and the path is only a symbolic link to it, so
        // looking at the entry itself without following it would not reveal a FIFO.
        const QString fifo = kind == QLatin1String("fifo") ? path : dir + QStringLiteral("/elsewhere.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (fifo != path)
            QVERIFY(QFile::link(fifo, path));

        std::optional<SessionPersistence::SessionsFile> loaded;
        std::atomic<bool> done{false};
        // Opening a FIFO for reading normally blocks until a writer opens it, so the call runs on
        // its own thread and this one can give up after 20 seconds. The flag is set last, and the
        // loaded value is read only after join().
        std::thread worker([&] {
            if (save)
                persistence.saveSessions(m);
            else
                loaded = persistence.loadSessionsFile(key);
            done = true;
        });
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 20000);
        // A reader still held is let go (a writer that comes and goes gives it an end of
        // file), so that the failure is told rather than the run hanging.
        while (!done.load()) {
            for (const QString &end : {fifo, path}) {
                // O_NONBLOCK keeps this thread from being held too: with no reader on the FIFO the
                // open fails at once instead of waiting. If a save has already put a regular file
                // at the path, opening it without O_TRUNC and closing it changes nothing.
                const int fd = ::open(QFile::encodeName(end).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
            QThread::msleep(10);
        }
        // The join must come before any check that can return early, because destroying a
        // std::thread that is still joinable ends the whole program.
        worker.join();
        QVERIFY2(finished, "the sessions file's reader waited on something that is no file");
        if (save) {
            // isFile() follows links, so the second test is needed to show that the link itself
            // was replaced and not merely pointed at a regular file.
            QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
            QCOMPARE(persistence.loadSessionsFile(key)->sessions.size(), 1);
        } else {
            QVERIFY(!loaded);
        }
    }

    void managerWithoutKeySavesUnderTheCurrentFolder()
    {
        SessionPersistence persistence(TestHome::makeDir(QStringLiteral("cfg-nokey")));
        SessionManager m;
        // No project folder was set, so the manager has no key of its own. The save falls back to
        // the current folder, both to name the file and as the "projectDir" inside it.
        add(m, "a", "claude", QUuid::createUuid().toString());
        persistence.saveSessions(m);
        const auto loaded = persistence.loadSessionsFile(QDir::currentPath());
        QVERIFY(loaded);
        QCOMPARE(loaded->projectDir, QDir::currentPath());
    }
};

QRVN_TEST(SessionPersistenceTest)
} // namespace TestFile_SessionPersistenceTest

#include "SessionPersistenceTest.moc"
