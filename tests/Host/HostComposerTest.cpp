/*
 * Checks how a host answers file searches and command listings, and how a command record is
 * decoded. initTestCase builds the folders on disk, opens them in one HostRuntime and wraps its
 * file lister; apart from the decode test, the tests send requests through call() and compare the
 * JSON that comes back. They share that runtime and its folders, so what one test leaves behind
 * the next can see, which is why temporary command folders and projects are removed by scope
 * guards. Qt Test runs the slots in declaration order, and the built-in command test needs to find
 * no command folders.
 */
#include "FakeAgentProvider.h"
#include "GitRepoFixture.h"
#include "HostWorkspaceCalls.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Chat/ChatCompletionSources.h"
#include "Host/HostCommandWire.h"
#include "Host/HostFileSearch.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Session.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QtTest>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_HostComposerTest {
using GitRepoFixture::git;
using GitRepoFixture::writeFile;

// "fs.search" and "commands.list" answered by a runtime with a git project (tracked files
// and untracked noise), a plain folder that is walked, and a folder whose listing is
// made up and counted.
class HostComposerTest : public QObject
{
    Q_OBJECT

    QString m_base;
    QString m_project;
    QString m_plain;
    QString m_many;
    QString m_counted; // searched by one test only, so its listings can be counted
    std::unique_ptr<HostRuntime> m_runtime;
    std::shared_ptr<WatchingPeer> m_peer = std::make_shared<WatchingPeer>();
    // Shared with the lister lambda, which holds its own reference and so needs no pointer to the
    // test object. It is atomic so that a listing made on another thread is counted correctly.
    std::shared_ptr<std::atomic<int>> m_listings = std::make_shared<std::atomic<int>>(0);

    // Sends one request as m_peer and returns the reply object. A refused request is also an
    // ordinary reply, carrying its text under "error".
    QJsonObject call(const QString &op, QJsonObject args)
    {
        return callHost(*m_runtime, op, args, m_peer);
    }

    // A value that is not an array gives an empty list, because toArray() falls back to an empty
    // array.
    static QStringList strings(const QJsonValue &array)
    {
        QStringList list;
        for (const QJsonValue value : array.toArray())
            list << value.toString();
        return list;
    }

    // Puts a session into m_project's manager, so m_project must be open. With a worktree the
    // session still belongs to that project but works in the other folder; with nullopt it has no
    // folder of its own.
    Session *sessionIn(const std::optional<QString> &worktree)
    {
        SessionManager *manager = m_runtime->project(m_project)->sessionManager();
        auto *session = new Session(QStringLiteral("tab"), worktree, std::make_shared<FakeAgentProvider>());
        session->setManager(manager);
        manager->registerSession(session, false, false);
        return session;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_project = GitRepoFixture::makeRepo(QStringLiteral("composer/proj"));
        QVERIFY(!m_project.isEmpty());
        // The parent of the repository, so the other folders become its siblings and their files
        // do not lie inside its working tree.
        m_base = QFileInfo(m_project).path();
        // README.md, which the searches also expect, is not written here, so it has to come from
        // makeRepo. The names mix case and depth so that one query, "main", matches at the start
        // of a path, further inside it, and in capitals.
        for (const char *path : {"MAIN.md", "docs/guide.md", "main.c", "mainly.txt", "src/main.c"}) {
            QVERIFY(QDir().mkpath(QFileInfo(m_project + "/" + path).path()));
            QVERIFY(writeFile(m_project + "/" + path, "x\n"));
        }
        QVERIFY(GitRepoFixture::commitAll(m_project, "files"));
        // Written after the commit, so it stays untracked. Its name contains "main" as well as
        // "noise", so it would also turn up in the "main" rows if untracked files were listed.
        QVERIFY(writeFile(m_project + "/noise-main.log", "untracked\n"));

        m_plain = m_base + "/plain";
        for (const char *path : {"b.txt", "a/main.txt", ".hidden/main.txt", "node_modules/main.js"}) {
            QVERIFY(QDir().mkpath(QFileInfo(m_plain + "/" + path).path()));
            QVERIFY(writeFile(m_plain + "/" + path, "x\n"));
        }
        // These two folders stay empty on disk; the lister below makes up their contents.
        m_many = m_base + "/many";
        m_counted = m_base + "/counted";
        QVERIFY(QDir().mkpath(m_many));
        QVERIFY(QDir().mkpath(m_counted));

        m_runtime = std::make_unique<HostRuntime>(m_base + "/config");
        for (const QString &path : {m_project, m_plain, m_many, m_counted})
            QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(path, false)));
        // Taken before the replacement, so the wrapper can hand the project and the plain folder
        // on to the real listing.
        const auto defaultLister = m_runtime->fileSearch().lister;
        m_runtime->fileSearch().lister = [defaultLister, many = m_many, counted = m_counted,
                                          count = m_listings](const QString &dir) {
            if (dir != many && dir != counted)
                return defaultLister(dir);
            if (dir == counted)
                ++*count;
            QStringList paths;
            // Padding to three digits gives f000.txt to f599.txt. 600 names exceed both the
            // default limit of 50 and the cap of 500, and the padding lets a short query pick
            // exactly ten names: "f01" matches f010 to f019.
            for (int i = 0; i < 600; ++i)
                paths << QStringLiteral("f%1.txt").arg(i, 3, 10, QChar('0'));
            return paths;
        };
    }

    void cleanupTestCase() { m_runtime.reset(); }

    void search_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QStringList>("files"); // for "many", only the count is given
        QTest::addColumn<bool>("truncated");
        // Git sorts paths by byte, so capitals come before small letters, and "main.c" before
        // "mainly.txt" because '.' is lower than 'l'.
        const QStringList all{"MAIN.md", "README.md", "docs/guide.md", "main.c", "mainly.txt", "src/main.c"};
        QTest::newRow("tracked only, in git's order") << "project" << QJsonObject{} << all << false;
        // A limit below 1 is raised to 1 instead of giving an empty answer or an error. Six files
        // match, so the single one returned is marked as truncated.
        QTest::newRow("limit 0 gives 1") << "project" << QJsonObject{{"limit", 0}} << QStringList{"MAIN.md"} << true;
        QTest::newRow("limit -3 gives 1") << "project" << QJsonObject{{"limit", -3}} << QStringList{"MAIN.md"} << true;
        // Reaching the limit is not truncation by itself: six files with a limit of 6 leave
        // nothing out.
        QTest::newRow("limit 6, exactly all") << "project" << QJsonObject{{"limit", 6}} << all << false;
        // MAIN.md, main.c and mainly.txt have the query at the start of their path, ignoring case;
        // src/main.c has it further in and comes last.
        QTest::newRow("beginning before containing")
            << "project" << QJsonObject{{"query", "main"}}
            << QStringList{"MAIN.md", "main.c", "mainly.txt", "src/main.c"} << false;
        QTest::newRow("a query in capitals")
            << "project" << QJsonObject{{"query", "MAIN"}}
            << QStringList{"MAIN.md", "main.c", "mainly.txt", "src/main.c"} << false;
        // Four paths match and three fit, so src/main.c is dropped from the end and the answer
        // says so.
        QTest::newRow("limit cuts the containing group")
            << "project" << QJsonObject{{"query", "main"}, {"limit", 3}}
            << QStringList{"MAIN.md", "main.c", "mainly.txt"} << true;
        QTest::newRow("untracked noise is not listed")
            << "project" << QJsonObject{{"query", "noise"}} << QStringList{} << false;
        // The number 3 is read as an empty query, which matches everything; with limit 1 the first
        // path remains and five are left out.
        QTest::newRow("a query that is not text is empty")
            << "project" << QJsonObject{{"query", 3}, {"limit", 1}} << QStringList{"MAIN.md"} << true;
        QTest::newRow("no repository: walked, hidden and dependency folders skipped")
            << "plain" << QJsonObject{} << QStringList{"a/main.txt", "b.txt"} << false;
        // QStringList(50) is fifty empty strings; search() uses just its size for this folder.
        QTest::newRow("limit missing gives 50") << "many" << QJsonObject{} << QStringList(50) << true;
        QTest::newRow("limit x gives 50") << "many" << QJsonObject{{"limit", "x"}} << QStringList(50) << true;
        QTest::newRow("limit 1000 gives 500") << "many" << QJsonObject{{"limit", 1000}} << QStringList(500) << true;
        // A limit of 600 would cover all 600 names, but the cap of 500 applies first, so the
        // answer is still cut.
        QTest::newRow("limit 600, all of them") << "many" << QJsonObject{{"limit", 600}} << QStringList(500) << true;
    }

    void search()
    {
        QFETCH(QString, folder);
        QFETCH(QJsonObject, args);
        QFETCH(QStringList, files);
        QFETCH(bool, truncated);
        // Rows name their folder by a keyword, and the real path is filled in here; anything other
        // than "project" or "plain" means m_many.
        args.insert("project", folder == "project" ? m_project : folder == "plain" ? m_plain : m_many);
        const QJsonObject reply = call("fs.search", args);
        // Compared as a JSON value and not through toBool(), so that a reply without the key fails
        // instead of passing for false.
        QCOMPARE(reply.value("truncated"), QJsonValue(truncated));
        if (folder == "many")
            QCOMPARE(reply.value("files").toArray().size(), files.size());
        else
            QCOMPARE(strings(reply.value("files")), files);
    }

    // Searches typed within 5 seconds share one listing.
    void listingReused()
    {
        // Three different queries on the same folder: "f00" matches f000 to f009, "f01" matches
        // f010 to f019, and the empty query is held to the default limit of 50.
        const QList<std::pair<QString, int>> searches{{"f00", 10}, {"f01", 10}, {"", 50}};
        for (const auto &[query, found] : searches)
            QCOMPARE(call("fs.search", {{"project", m_counted}, {"query", query}}).value("files").toArray().size(), found);
        // The counter starts at 0 and is not reset, so 1 means that the first search made the
        // listing and the other two filtered it. Another test searching m_counted would upset this
        // number.
        QCOMPARE(m_listings->load(), 1);
    }

    void folderErrors_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QJsonObject{} << "bad arguments: 'project' is required";
        // The trailing slash is gone from the message: the path is tidied before it is looked up.
        QTest::newRow("project not open") << QJsonObject{{"project", "/nowhere/"}} << "project not open on the host: /nowhere";
        // A "session" that is present decides the outcome, even when a valid open project is given
        // beside it. "@" stands for m_project and is replaced in folderErrors().
        QTest::newRow("session not an id, project open")
            << QJsonObject{{"session", "x"}, {"project", "@"}} << "bad arguments: 'session' must be a session id";
        // An explicit null counts as a given session, not as a missing one; otherwise the error
        // would be the one about the required project.
        QTest::newRow("session null") << QJsonObject{{"session", QJsonValue()}}
                                      << "bad arguments: 'session' must be a session id";
        QTest::newRow("unknown session")
            << QJsonObject{{"session", "6F9619FF-8B86-D011-B42D-00CF4FC964FF"}}
            << "no such session: 6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    }

    void folderErrors()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        if (args.value("project") == "@")
            args.insert("project", m_project);
        // Both operations must find their folder by the same rules and refuse with the same words.
        for (const char *op : {"fs.search", "commands.list"})
            QCOMPARE(call(op, args).value("error").toString(), error);
    }

    // Without any command folder: the seven built-ins, sorted.
    void builtinCommands()
    {
        const QJsonObject reply = call("commands.list", {{"project", m_project}});
        QJsonArray expected;
        for (const char *name : {"/clear", "/compact", "/help", "/login", "/model", "/resume", "/usage"}) {
            // The description is looked up in the built-in source, so rewording one there does not
            // break this test; the names and their order are fixed here.
            const auto found = std::find_if(BuiltinCommandSource::items().cbegin(), BuiltinCommandSource::items().cend(),
                                            [name](const ChatCompletionItem &item) { return item.title == name; });
            QVERIFY(found != BuiltinCommandSource::items().cend());
            expected << QJsonObject{{"name", name}, {"description", found->subtitle}, {"kind", "builtin"}};
        }
        // Comparing whole arrays also catches an extra command, a different order or an additional
        // key in a record.
        QCOMPARE(reply.value("commands").toArray(), expected);
    }

    // The user's command shadows the built-in, the skill joins; a session in a worktree
    // reads that worktree's commands and searches its files.
    void commandsAndWorktreeSession()
    {
        const QString home = QDir::homePath();
        // Set before the folders are created, because a failing QVERIFY returns from the function
        // at once and the folders would otherwise remain for later tests.
        const auto removeHomeFolders = qScopeGuard([home] {
            QDir(home + "/.claude/commands").removeRecursively();
            QDir(home + "/.claude/skills").removeRecursively();
        });
        QVERIFY(QDir().mkpath(home + "/.claude/commands"));
        // A skill takes its command name from its folder, here "/review", while a command takes it
        // from its file name, so model.md becomes "/model".
        QVERIFY(QDir().mkpath(home + "/.claude/skills/review"));
        QVERIFY(writeFile(home + "/.claude/commands/model.md", "---\ndescription: Pick my model\n---\nbody\n"));
        QVERIFY(writeFile(home + "/.claude/skills/review/SKILL.md", "---\ndescription: Review code\n---\n"));

        const QString worktree = m_base + "/proj-wt";
        QCOMPARE(git(m_project, {"worktree", "add", "-q", "-b", "wt", worktree}).exitCode, 0);
        QVERIFY(QDir().mkpath(worktree + "/.claude/commands"));
        QVERIFY(writeFile(worktree + "/.claude/commands/ship.md", "---\ndescription: Ship it\n---\n"));
        QVERIFY(writeFile(worktree + "/only-here.txt", "x\n"));
        // Staging is enough for git to count the file as tracked, so the search finds it without a
        // commit. The command file above needs no git step, as it is found on disk.
        QCOMPARE(git(worktree, {"add", "only-here.txt"}).exitCode, 0);
        const Session *session = sessionIn(worktree);
        const QString id = HostRuntime::idText(session->id());

        // Flattens each record to "name kind description", for example "/ship command Ship it", so
        // one string comparison covers all three fields.
        const auto names = [](const QJsonObject &reply) {
            QStringList found;
            for (const QJsonValue record : reply.value("commands").toArray())
                found << record.toObject().value("name").toString() + " " + record.toObject().value("kind").toString()
                             + " " + record.toObject().value("description").toString();
            return found;
        };
        const QStringList inProject = names(call("commands.list", {{"project", m_project}}));
        QVERIFY2(inProject.contains("/model command Pick my model"), qPrintable(inProject.join('|')));
        QVERIFY(inProject.contains("/review skill Review code"));
        QVERIFY(!inProject.contains("/ship command Ship it"));
        // The space after the name keeps longer names out of the match. One hit means the user's
        // command replaced the built-in instead of being listed beside it.
        QCOMPARE(inProject.filter(QRegularExpression("^/model ")).size(), 1);

        // "/ignored" is not an open project, so this would be refused if the project were
        // consulted when a session is given.
        const QStringList inWorktree = names(call("commands.list", {{"session", id}, {"project", "/ignored"}}));
        QVERIFY2(inWorktree.contains("/ship command Ship it"), qPrintable(inWorktree.join('|')));
        QVERIFY(inWorktree.contains("/model command Pick my model"));

        QCOMPARE(strings(call("fs.search", {{"session", id}, {"query", "only"}}).value("files")),
                 QStringList{"only-here.txt"});
        // The same query in the main checkout finds nothing, which shows that the session's
        // worktree, not its project, was searched above.
        QCOMPARE(strings(call("fs.search", {{"project", m_project}, {"query", "only"}}).value("files")), QStringList{});

        // A session without a worktree searches its project.
        const Session *plainSession = sessionIn(std::nullopt);
        QCOMPARE(strings(call("fs.search", {{"session", HostRuntime::idText(plainSession->id())}, {"query", "guide"}})
                             .value("files")),
                 QStringList{"docs/guide.md"});
    }

    // A command file the repository made something other than a file: the list still comes
    // back, with the command and no description, and the host is not left waiting on it.
    void hostileCommandFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("description");
        // Opening a named pipe for reading normally blocks until something opens it for writing,
        // so a plain read of this command would hang.
        QTest::newRow("a named pipe") << "pipe" << "";
        QTest::newRow("a link to a named pipe") << "link to pipe" << "";
        // Reading /dev/zero never reaches an end, so a reader that wants the whole file would not
        // finish.
        QTest::newRow("a link to an endless device") << "link to device" << "";
        QTest::newRow("a large file, front matter at its top") << "large" << "Big one";
    }

    void hostileCommandFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, description);
        // Each row gets a folder of its own, for example "hostile-link-to-pipe", so no row meets
        // the files of another.
        const QString folder = m_base + "/hostile-" + QString(kind).replace(' ', '-');
        const QString commands = folder + "/.claude/commands";
        QVERIFY(QDir().mkpath(commands));
        const QString command = commands + "/x.md";
        // In the "pipe" row the command file is itself the pipe; in the "link to pipe" row the
        // pipe lies outside the commands folder and x.md links to it. The remaining rows create
        // nothing at this path.
        const QString pipe = kind == "pipe" ? command : folder + "/pipe";
        // Whatever waits on the pipe is let go at the end, also when the test fails.
        const auto release = qScopeGuard([pipe] {
            // Opening the write end wakes a reader blocked in open(), and closing it gives that
            // reader end of file. With O_NONBLOCK the call fails at once when nobody is reading,
            // so the guard cannot hang; it also simply fails in the rows that have no pipe.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
        if (kind == "pipe" || kind == "link to pipe") {
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            // QFile::link takes the target first and the name of the link second.
            if (pipe != command)
                QVERIFY(QFile::link(pipe, command));
        } else if (kind == "link to device") {
            QVERIFY(QFile::link("/dev/zero", command));
        } else {
            QFile file(command);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("---\ndescription: Big one\n---\n");
            // 1023 characters and a newline make 1024 bytes; 8192 such lines put 8 MiB after the
            // front matter. The file is closed at the end of this block, so everything is written
            // before the project is opened.
            const QByteArray line(1023, 'x');
            for (int i = 0; i < 8 * 1024; ++i)
                file.write(line + '\n');
        }
        QVERIFY(std::holds_alternative<HostProject *>(m_runtime->openProject(folder, false)));
        // Declared after the pipe guard, so it runs before it: the project is closed first, then
        // the pipe is let go.
        const auto closeProject = qScopeGuard([this, folder] { m_runtime->closeProject(folder); });

        const QJsonObject reply = call("commands.list", {{"project", folder}});
        QVERIFY2(!reply.contains("error"), qPrintable(reply.value("error").toString()));
        const QJsonArray records = reply.value("commands").toArray();
        const auto found = std::find_if(records.begin(), records.end(), [](const QJsonValue &record) {
            return record.toObject().value("name") == "/x";
        });
        // Must come before the iterator is used below, since end() cannot be dereferenced.
        QVERIFY(found != records.end());
        QCOMPARE(found->toObject().value("description").toString(), description);
        QCOMPARE(found->toObject().value("kind").toString(), QString("command"));
    }

    void decode_data()
    {
        QTest::addColumn<QJsonValue>("record");
        QTest::addColumn<std::optional<ChatCompletionItem>>("item");
        using Kind = ChatCompletionItem::Kind;
        // Builds the expected item; its last field is the name followed by a space, such as "/r ".
        const auto item = [](Kind kind, const QString &name, const QString &description) {
            return std::optional<ChatCompletionItem>(ChatCompletionItem{kind, name, description, name + " "});
        };
        QTest::newRow("skill") << QJsonValue(QJsonObject{{"name", "/r"}, {"description", "d"}, {"kind", "skill"}})
                               << item(Kind::skillCommand, "/r", "d");
        QTest::newRow("command") << QJsonValue(QJsonObject{{"name", "/c"}, {"description", "d"}, {"kind", "command"}})
                                 << item(Kind::userCommand, "/c", "d");
        // A kind that is not one of the command kinds falls back to built-in instead of rejecting
        // the record, and a missing description becomes empty text.
        QTest::newRow("file reads as builtin")
            << QJsonValue(QJsonObject{{"name", "/f"}, {"kind", "file"}}) << item(Kind::builtinCommand, "/f", "");
        QTest::newRow("no kind, description not text")
            << QJsonValue(QJsonObject{{"name", "/x"}, {"description", 3}}) << item(Kind::builtinCommand, "/x", "");
        // The name is the one field that can reject a record: it must be text and begin with a
        // slash. This row and the next two expect no item.
        QTest::newRow("name without slash")
            << QJsonValue(QJsonObject{{"name", "x"}, {"kind", "skill"}}) << std::optional<ChatCompletionItem>();
        QTest::newRow("name not text") << QJsonValue(QJsonObject{{"name", 1}}) << std::optional<ChatCompletionItem>();
        QTest::newRow("not an object") << QJsonValue("/x") << std::optional<ChatCompletionItem>();
    }

    void decode()
    {
        QFETCH(QJsonValue, record);
        QFETCH(std::optional<ChatCompletionItem>, item);
        QCOMPARE(HostCommandWire::decode(record), item);
        // The round trip compares items, not JSON, because different records can decode to the
        // same item: kind "file" and a missing kind both come back as built-in.
        if (item)
            QCOMPARE(HostCommandWire::decode(HostCommandWire::encode(*item)), item);
    }
};

QRVN_TEST(HostComposerTest)
} // namespace TestFile_HostComposerTest

#include "HostComposerTest.moc"
