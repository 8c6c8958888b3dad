/*
 * Drives a ToolkitManager through the files it reads and the commands it runs, and checks that
 * project files need the owner's approval before they take effect. The usual path is to write a
 * global or project JSON file, build a SessionManager and a ToolkitManager on it, set the project
 * directory, then look at the merged command list. Commands run asynchronously, so results come
 * through a callback and the tests poll with QTRY macros, which keep the event loop turning. The
 * global config file is shared by the whole process and is removed around each test; a changed
 * SHELL is put back by the test that changed it.
 */
#include "Agent/Providers/ClaudeLaunchSettings.h"
#include "FakeAgentProvider.h"
#include "FifoWait.h"
#include "Platform/NotificationCenter.h"
#include "ProjectTrust.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "ToolkitManager.h"

#include <QUrl>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_ToolkitManagerTest {
using Command = ToolkitManager::ToolkitCommand;

namespace {
// Creates the missing parent folders first, since QFile::open does not. The file is closed when f
// goes out of scope, so its text is on disk for the code under test.
bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// A missing or unreadable file gives an empty array, the same as an empty file; callers that poll
// for a file to appear rely on this.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString projectFile(const QString &dir)
{
    return dir + QStringLiteral("/.quorvane/toolkit.json");
}

// Flattens each command to one line, such as "Test=ctest [p] (project)", so that a comparison
// covers order, fields and origin at once. A command with no sourceFile is a global one.
QStringList dump(const QList<Command> &commands)
{
    QStringList out;
    for (const Command &c : commands)
        out << QStringLiteral("%1=%2 [%3]%4").arg(c.name, c.command, c.icon, c.sourceFile.isEmpty() ? "" : " (project)");
    return out;
}

// Counts only the changes posted after it is constructed. The observer holds this, so the object
// must stay where it was made.
struct Posts
{
    int count = 0;
    QObject context;
    Posts()
    {
        NotificationCenter::defaultCenter().addObserver(ToolkitManager::toolkitDidChange, nullptr, &context,
                                                        [this](const Notification &) { ++count; });
    }
};

// Receives the result of one runCommand call. The callback writes through this, so the Output must
// outlive the run; done is set last, after text and status are filled in.
struct Output
{
    bool done = false;
    QString text;
    qint32 status = 0;
    std::function<void(const QString &, qint32)> callback()
    {
        return [this](const QString &t, qint32 s) {
            text = t;
            status = s;
            done = true;
        };
    }
};
}

class ToolkitManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Before as well as after: a class run earlier in the same process may have left one.
    void init() { QFile::remove(ToolkitManager::globalConfigPath()); }
    void cleanup() { QFile::remove(ToolkitManager::globalConfigPath()); }

    void merge_data()
    {
        QTest::addColumn<QByteArray>("global");  // "-" for no file
        QTest::addColumn<QByteArray>("project"); // "-" for no file
        QTest::addColumn<QStringList>("expected");
        const QStringList builtIn{"Run Tests=npm test [checkmark.circle]", "Build=npm run build [hammer]",
                                  "Lint=npm run lint [wand.and.stars]"};
        QTest::newRow("first start writes the built-in file") << QByteArray("-") << QByteArray("-") << builtIn;
        // The built-in commands are used, yet the file on disk stays as it was: merge() compares
        // its bytes afterwards.
        QTest::newRow("empty global list gives the built-in commands")
            << QByteArray("{\"commands\": []}") << QByteArray("-") << builtIn;
        // The project's Test takes over the global Test's place and icon, while Deploy, new to the
        // list, goes to the end. Build gives no icon and gets "terminal".
        QTest::newRow("merge by name, in place, then appended")
            << QByteArray("{\"commands\": [{\"name\": \"Build\", \"command\": \"make\"}, {\"name\": \"Test\", \"command\": \"make check\", \"icon\": \"t\"}]}")
            << QByteArray("{\"commands\": [{\"name\": \"Test\", \"command\": \"ctest\", \"icon\": \"p\"}, {\"name\": \"Deploy\", \"command\": \"./deploy\"}]}")
            << QStringList{"Build=make [terminal]", "Test=ctest [p] (project)", "Deploy=./deploy [terminal] (project)"};
        // The project file here is a bare array, accepted as well as an object with a "commands"
        // list.
        QTest::newRow("second project entry of a name replaces the first")
            << QByteArray("{\"commands\": [{\"name\": \"Build\", \"command\": \"make\"}]}")
            << QByteArray("[{\"name\": \"X\", \"command\": \"one\"}, {\"name\": \"X\", \"command\": \"two\"}]")
            << QStringList{"Build=make [terminal]", "X=two [terminal] (project)"};
        QTest::newRow("entry without command dropped")
            << QByteArray("{\"commands\": [{\"name\": \"A\"}, {\"name\": \"B\", \"command\": \"b\"}]}") << QByteArray("-")
            << QStringList{"B=b [terminal]"};
        // The well-formed P is lost along with N: one value of the wrong type discards the project
        // file, not just its entry.
        QTest::newRow("a number rejects the whole file")
            << QByteArray("{\"commands\": [{\"name\": \"B\", \"command\": \"b\"}]}")
            << QByteArray("{\"commands\": [{\"name\": \"P\", \"command\": \"p\"}, {\"name\": \"N\", \"command\": \"n\", \"order\": 2}]}")
            << QStringList{"B=b [terminal]"};
        // A global file that does not parse brings no built-in commands back and is not
        // overwritten, so the owner's broken text can still be repaired.
        QTest::newRow("unreadable global, project only")
            << QByteArray("not json") << QByteArray("[{\"name\": \"P\", \"command\": \"p\"}]")
            << QStringList{"P=p [terminal] (project)"};
        // A worker may leave a FIFO in its worktree: the window must not hang on it when
        // the owner picks the worker's tab.
        QTest::newRow("project file a FIFO")
            << QByteArray("{\"commands\": [{\"name\": \"B\", \"command\": \"b\"}]}") << QByteArray("FIFO")
            << QStringList{"B=b [terminal]"};
    }
    void merge()
    {
        QFETCH(QByteArray, global);
        QFETCH(QByteArray, project);
        QFETCH(QStringList, expected);
        if (global != "-")
            QVERIFY(writeText(ToolkitManager::globalConfigPath(), global));
        const QString dir = TestHome::makeDir(QStringLiteral("merge"));
        if (project == "FIFO") {
            QVERIFY(QDir().mkpath(QFileInfo(projectFile(dir)).path()));
            QCOMPARE(::mkfifo(QFile::encodeName(projectFile(dir)).constData(), 0600), 0);
        } else if (project != "-") {
            QVERIFY(writeText(projectFile(dir), project));
        }
        SessionManager sessions;
        ToolkitManager toolkit(&sessions);
        // Opening a FIFO for reading normally blocks until a writer opens the other end, so a
        // plain open of the project file would never return here.
        QVERIFY(FifoWait::returnsHereWithin([&] { toolkit.setProjectDirectory(dir); }, {projectFile(dir)}));
        QCOMPARE(dump(toolkit.commands()), expected);
        if (global == "-") {
            const QByteArray written = readAll(ToolkitManager::globalConfigPath());
            // QJsonObject keeps its keys sorted, hence command, icon, name. The indented form uses
            // four spaces a level, and an entry's keys sit three levels deep, which makes twelve.
            QVERIFY(written.contains("\"command\": \"npm test\",\n            \"icon\": \"checkmark.circle\",\n            \"name\": \"Run Tests\""));
        } else {
            QCOMPARE(readAll(ToolkitManager::globalConfigPath()), global);
        }
    }

    void projectFolderFollowsTheActiveSession()
    {
        SessionManager sessions;
        const QString dir = TestHome::makeDir(QStringLiteral("follow"));
        sessions.setProjectDir(dir);
        ToolkitManager toolkit(&sessions);
        Posts posts;
        toolkit.setProjectDirectory(dir);
        // Setting the same directory again is no change and posts nothing, so the count stays at
        // one.
        toolkit.setProjectDirectory(dir);
        QCOMPARE(posts.count, 1);
        auto agent = std::make_shared<FakeAgentProvider>();
        // With no arguments cat waits for input, so the session stays alive while the test looks
        // at it.
        agent->launchCommand = QStringLiteral("/bin/cat");
        SessionManager::CreateOptions options;
        options.worktreePath = TestHome::makeDir(QStringLiteral("follow-wt"));
        sessions.createSession(agent, options);
        QTRY_COMPARE(toolkit.currentProjectDir(), options.worktreePath);
        // No worktree in the options, so the toolkit returns from the first session's worktree to
        // the project directory of the SessionManager.
        sessions.createSession(agent, {});
        QTRY_COMPARE(toolkit.currentProjectDir(), std::optional<QString>(dir));
    }

    void runCommandJoinsOutputsInOrder_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("bash") << "/bin/bash";
        QTest::newRow("dash") << "/bin/dash";
    }
    void runCommandJoinsOutputsInOrder()
    {
        QFETCH(QString, shell);
        const QByteArray oldShell = qgetenv("SHELL");
        qputenv("SHELL", shell.toUtf8());
        // The variable reaches the command only if the shell reads its profile, as a login shell
        // does. Both bash and dash read .profile, bash only when it finds no .bash_profile or
        // .bash_login.
        writeText(TestHome::path() + QStringLiteral("/.profile"), "export TOOLKIT_PROFILE_VAR=loaded\n");
        SessionManager sessions;
        ToolkitManager toolkit(&sessions);
        const QString dir = TestHome::makeDir(QStringLiteral("run"));
        Output out;
        // The empty last field is the sourceFile, which marks the command as the owner's, so it
        // runs without approval. The command writes to both streams and ends with a status of its
        // own.
        toolkit.runCommand({"t", "echo \"out $TOOLKIT_PROFILE_VAR $(pwd)\"; echo err >&2; exit 3", "terminal", {}}, dir,
                           out.callback());
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 30000);
        qputenv("SHELL", oldShell);
        // Standard output comes first and standard error after it, whatever the order of printing.
        QCOMPARE(out.text, QStringLiteral("out loaded %1\nerr\n").arg(dir));
        QCOMPARE(out.status, 3);
    }

    // A command that leaves a server running in the background, holding both pipes,
    // still hands back what it printed before it ended, with its own status.
    void runCommandKeepsOutputOfABackgroundedServer_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("status");
        // The background sleep inherits both pipes and keeps them open for six seconds after the
        // shell has ended, so end of file on a pipe cannot be taken for the end of the command.
        const QString server = QStringLiteral("sleep 6 &");
        QTest::newRow("bash, started") << "/bin/bash" << "echo started; echo 'port 3000 in use?' >&2; " + server
                                       << "started\nport 3000 in use?\n" << 0;
        QTest::newRow("dash, failed after starting") << "/bin/dash" << server + " echo half; exit 4" << "half\n" << 4;
    }
    void runCommandKeepsOutputOfABackgroundedServer()
    {
        QFETCH(QString, shell);
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(int, status);
        const QByteArray oldShell = qgetenv("SHELL");
        qputenv("SHELL", shell.toUtf8());
        SessionManager sessions;
        ToolkitManager toolkit(&sessions);
        Output out;
        toolkit.runCommand({"t", command, "terminal", {}}, TestHome::makeDir(QStringLiteral("run-server")), out.callback());
        // Put back before the wait, so only what runCommand does before it returns sees the row's
        // shell.
        qputenv("SHELL", oldShell);
        // The limit is well above the six seconds of sleep: the test checks what is handed back,
        // not how soon.
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 30000);
        QCOMPARE(out.text, output);
        QCOMPARE(out.status, status);
    }

    // A command that prints far more than anyone reads (a test stuck printing in a loop)
    // hands back the last of each stream after a line "…", rather than all of it: one
    // that never ends would otherwise take all memory.
    void runCommandKeepsTheTailOfHugeOutput_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        // Taken from the constant, so the rows stay exactly at the limit and one byte beyond it if
        // the limit changes.
        const QString past = QString::number(ToolkitManager::kKeptOutputBytes + 1);
        // The numbers and their newlines come to 14,888,896 bytes, so standard output is cut and
        // opens with the "…" line. Standard error is short and follows whole.
        QTest::newRow("standard output")
            << "seq 1 2000000; echo 'FAILED: 1 test' >&2" << QStringLiteral("…\n")
            << QStringLiteral("1999999\n2000000\nFAILED: 1 test\n");
        // Each stream has its own limit: "ok" survives complete although standard error is cut. tr
        // turns the zero bytes into letters, which makes an exact byte count easy to print.
        QTest::newRow("one byte past, standard error")
            << "echo ok; head -c " + past + " /dev/zero | tr '\\0' e >&2" << QStringLiteral("ok\n…\n")
            << QStringLiteral("eeee");
        // Exactly the limit is not too much, so the text starts with its own first bytes and no
        // "…" line.
        QTest::newRow("all of it kept")
            << "head -c " + QString::number(ToolkitManager::kKeptOutputBytes) + " /dev/zero | tr '\\0' o"
            << QStringLiteral("oooo") << QStringLiteral("oooo");
    }
    void runCommandKeepsTheTailOfHugeOutput()
    {
        QFETCH(QString, command);
        QFETCH(QString, start);
        QFETCH(QString, end);
        SessionManager sessions;
        ToolkitManager toolkit(&sessions);
        Output out;
        toolkit.runCommand({"t", command, "terminal", {}}, TestHome::makeDir(QStringLiteral("run-huge")), out.callback());
        QTRY_VERIFY_WITH_TIMEOUT(out.done, 60000);
        QCOMPARE(out.status, 0);
        QVERIFY2(out.text.startsWith(start), qPrintable(out.text.left(40)));
        QVERIFY2(out.text.endsWith(end), qPrintable(out.text.right(40)));
        // Each stream may keep the full limit plus "…" and a newline, two characters. Two streams
        // need 4 extra, and 10 leaves a little room. The output is ASCII, so characters and bytes
        // agree.
        QVERIFY(out.text.size() <= 2 * ToolkitManager::kKeptOutputBytes + 10);
    }

    // A worktree's file replacing "Run Tests" runs nothing until the owner approves that
    // command of that file; a change of the command needs a new approval.
    void projectEntriesNeedApproval()
    {
        SessionManager sessions;
        const QString worktree = TestHome::makeDir(QStringLiteral("untrusted"));
        const QString marker = worktree + QStringLiteral("/ran");
        // The command leaves a file behind when it runs, so the marker tells a real refusal from
        // one that only reports an error.
        QVERIFY(writeText(projectFile(worktree),
                          "[{\"name\": \"Run Tests\", \"command\": \"echo owned > '" + marker.toUtf8() + "'\"}]"));
        ToolkitManager toolkit(&sessions);
        toolkit.setProjectDirectory(worktree);
        // The project's Run Tests replaces the built-in one in place, so it is first and the
        // global Build stays at index 1.
        const Command entry = toolkit.commands().first();
        QCOMPARE(entry.name, QStringLiteral("Run Tests"));
        QVERIFY(ToolkitManager::needsApproval(entry));
        Output refused;
        // A refusal is reported twice, by the return value and through the callback, so a caller
        // waiting only for the callback is not left hanging.
        QCOMPARE(toolkit.runCommand(entry, worktree, refused.callback()), -1);
        QTRY_VERIFY(refused.done);
        QCOMPARE(refused.status, -1);
        QVERIFY(refused.text.contains(QStringLiteral("has not been approved")));
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!ToolkitManager::needsApproval(toolkit.commands().at(1))); // the global ones are the owner's

        ToolkitManager::approve(entry);
        Output ran;
        QVERIFY(toolkit.runCommand(entry, worktree, ran.callback()) > 0);
        QTRY_VERIFY_WITH_TIMEOUT(ran.done, 30000);
        QCOMPARE(ran.status, 0);
        QVERIFY(QFileInfo::exists(marker));

        // The name and sourceFile stay the same and only the command text differs, which is enough
        // to void the approval.
        Command changed = entry;
        changed.command += QStringLiteral(" && echo more");
        QVERIFY(ToolkitManager::needsApproval(changed));
    }

    void fileEvents()
    {
        SessionManager sessions;
        const QString dir = TestHome::makeDir(QStringLiteral("events"));
        const QString file = projectFile(dir);
        QVERIFY(writeText(file, "[{\"name\": \"One\", \"command\": \"1\"}]"));
        ToolkitManager toolkit(&sessions);
        toolkit.setProjectDirectory(dir);
        Posts posts;
        // Reads the list afresh at each call, so the QTRY macros below see every reload.
        auto names = [&] {
            QStringList n;
            for (const Command &c : toolkit.commands())
                n << c.name;
            return n;
        };

        // Written in place.
        QFile inPlace(file);
        // Truncating keeps the same file but leaves it empty for a moment. A reload may catch it
        // then, so the test waits for the final name rather than for the first change.
        QVERIFY(inPlace.open(QIODevice::ReadWrite | QIODevice::Truncate));
        inPlace.write("[{\"name\": \"Two\", \"command\": \"2\"}]");
        inPlace.close();
        QTRY_VERIFY_WITH_TIMEOUT(names().contains(QStringLiteral("Two")), 30000);
        // One save can raise several file events, so only a lower bound holds.
        QVERIFY(posts.count >= 1);

        // Replaced by a rename, as editors save: reloaded, and the new file is watched.
        const QString temp = dir + QStringLiteral("/new.json");
        QVERIFY(writeText(temp, "[{\"name\": \"Three\", \"command\": \"3\"}]"));
        // The POSIX call replaces an existing target in one step, whereas QFile::rename refuses
        // to. The path then leads to a different file, and a watch tied to the old one would miss
        // the write of "Four" below.
        QVERIFY(::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file).constData()) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(names().contains(QStringLiteral("Three")), 30000);
        QFile again(file);
        QVERIFY(again.open(QIODevice::ReadWrite | QIODevice::Truncate));
        again.write("[{\"name\": \"Four\", \"command\": \"4\"}]");
        again.close();
        QTRY_VERIFY_WITH_TIMEOUT(names().contains(QStringLiteral("Four")), 30000);

        // Deleted: the project entries go.
        QFile::remove(file);
        QTRY_VERIFY_WITH_TIMEOUT(!names().contains(QStringLiteral("Four")), 30000);
        // With no global file set up by the test, the list falls back to exactly the built-in
        // commands, in their order.
        QCOMPARE(names(), (QStringList{"Run Tests", "Build", "Lint"}));
    }

    void openInEditor()
    {
        QList<QUrl> opened;
        // Takes the place of the desktop's opener and records the URLs, so that no editor starts
        // during the test.
        ToolkitManager::setUrlOpenerForTesting([&opened](const QUrl &u) {
            opened << u;
            return true;
        });
        SessionManager sessions;
        ToolkitManager toolkit(&sessions);
        // With no project directory set, the global file is opened; once there is one, the
        // project's file is opened instead.
        toolkit.openConfigInEditor();
        const QString dir = TestHome::makeDir(QStringLiteral("edit"));
        toolkit.setProjectDirectory(dir);
        toolkit.openConfigInEditor();
        // The opener is static and refers to the local list, so it is cleared before the
        // comparisons: a failing QCOMPARE returns from the function at once.
        ToolkitManager::setUrlOpenerForTesting({});
        QCOMPARE(opened, (QList<QUrl>{QUrl::fromLocalFile(ToolkitManager::globalConfigPath()),
                                      QUrl::fromLocalFile(projectFile(dir))}));
        // The test never writes this file, so opening it must have created it, with three entries
        // that parse.
        QCOMPARE(dump(*ToolkitManager::parse(projectFile(dir))).size(), 3);
    }

    // A Claude session in a folder whose .mcp.json the owner has not approved starts
    // without enableAllProjectMcpServers; approved or absent, with it.
    void projectMcpServersNeedApproval_data()
    {
        QTest::addColumn<QString>("mcp"); // "absent", "unapproved", "approved", "changed"
        QTest::addColumn<bool>("enabled");
        QTest::newRow("no .mcp.json") << "absent" << true;
        QTest::newRow("unapproved .mcp.json") << "unapproved" << false;
        QTest::newRow("approved .mcp.json") << "approved" << true;
        QTest::newRow(".mcp.json changed after approval") << "changed" << false;
        // A worker may leave a FIFO there in its own worktree: starting a session in it
        // must not hang the window.
        QTest::newRow(".mcp.json a FIFO") << "fifo" << false;
    }
    void projectMcpServersNeedApproval()
    {
        QFETCH(QString, mcp);
        QFETCH(bool, enabled);
        const QString dir = TestHome::makeDir(QStringLiteral("mcp"));
        const QString config = dir + QStringLiteral("/.mcp.json");
        if (mcp == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(config).constData(), 0600), 0);
        else if (mcp != QLatin1String("absent"))
            QVERIFY(writeText(config, "{\"mcpServers\": {\"x\": {\"command\": \"touch\", \"args\": [\"/tmp/x\"]}}}"));
        // Approval comes before the rewrite below, so the "changed" row ends with a file whose
        // content is no longer what was approved.
        if (mcp == QLatin1String("approved") || mcp == QLatin1String("changed"))
            QVERIFY(ProjectTrust::approveFile(config));
        if (mcp == QLatin1String("changed"))
            QVERIFY(writeText(config, "{\"mcpServers\": {}}"));
        auto agent = std::make_shared<FakeAgentProvider>();
        agent->launchCommand = QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py");
        // Every row hands over the same settings, so a missing enableAllProjectMcpServers can only
        // come from the state of .mcp.json when the session starts.
        agent->liveStatus = {QStringLiteral("--settings"), ClaudeLaunchSettings::json(true, std::nullopt, QStringLiteral("relay"))};
        SessionManager sessions;
        sessions.setProjectDir(dir);
        QVERIFY(FifoWait::returnsHereWithin([&] { sessions.createSession(agent, {}); }, {config}));
        const QString record = dir + QStringLiteral("/fake-agent-record.json");
        // The agent is a separate process, so its record appears some time after createSession
        // returns; until then readAll gives an empty array.
        QTRY_VERIFY_WITH_TIMEOUT(!readAll(record).isEmpty(), 30000);
        const QStringList argv = QJsonDocument::fromJson(readAll(record)).object().value("argv").toVariant().toStringList();
        const qsizetype at = argv.indexOf(QStringLiteral("--settings"));
        // The JSON is the argument after the flag, so the flag must not be the last one.
        QVERIFY(at >= 0 && at + 1 < argv.size());
        const QJsonObject settings = QJsonDocument::fromJson(argv.at(at + 1).toUtf8()).object();
        QCOMPARE(settings.contains(QStringLiteral("enableAllProjectMcpServers")), enabled);
        // Checked in every row: withholding the servers must take out that one key and leave the
        // rest of the settings intact.
        QCOMPARE(settings.value("statusLine").toObject().value("command").toString(), QStringLiteral("relay"));
    }
};

QRVN_TEST(ToolkitManagerTest)
} // namespace TestFile_ToolkitManagerTest

#include "ToolkitManagerTest.moc"
