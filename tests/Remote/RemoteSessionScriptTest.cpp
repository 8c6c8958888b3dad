/*
 * Checks the generated shell scripts by running them: the session script in a terminal view
 * against a real tmux, and the folder scripts in bash, zsh and sh, with their output read back
 * through the parser. The remaining tests compare text functions without starting a process. A run
 * gets its own HOME, and tmux also its own socket folder, so the user's sessions are neither seen
 * nor touched. Tests that need a program which is not installed skip themselves, and the tmux
 * tests stop their server through a guard even when a check fails.
 */
#include "FakeTool.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "TmuxAt.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteDirListing.h"
#include "Remote/RemoteLinkState.h"
#include "Remote/RemoteSessionSpec.h"
#include "TerminalEngine.h"
#include "TerminalModes.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace TestFile_RemoteSessionScriptTest {
namespace {
// The script as the host's shell would run it, on a terminal of its own: tmux attaches.
struct ScriptRun
{
    AgentTerminalView view{100, 30};
    // Two questions in one value. The outer optional is empty while the script runs; the inner one
    // is the exit code, and is empty if the process ended without one. A script ending with 127
    // gives a set outer value holding 127.
    std::optional<std::optional<int>> exit;

    ScriptRun(const QString &script, const QStringList &environment, const QString &folder)
    {
        // Registered before the process starts, so a script that ends at once, as with a missing
        // tmux, is still recorded. The callback keeps this object's address, so a ScriptRun has to
        // stay where it was made.
        view.setOnProcessTerminated([this](std::optional<int> code) { exit = code; });
        const auto error = view.startProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, environment,
                                             folder);
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
    }
};

// A file that cannot be opened reads as empty, so a record the agent never wrote shows up as a
// failed comparison.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// HOME is replaced so that "~" in a script means the test's tree; the rest of the environment is
// inherited. Only standard output is returned, and the exit code is not looked at: whether a
// folder script succeeded must be clear from the markers it prints.
QString runShell(const QString &shell, const QString &script, const QString &home)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    process.setProcessEnvironment(env);
    process.start(shell, {QStringLiteral("-c"), script});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}
}

// The tmux session script on a real tmux (its sockets in the test's folder) and the
// folder scripts in real shells: what the host runs, with the names an owner may choose.
class RemoteSessionScriptTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shape()
    {
        // The folder holds a space and the agent path a quote, so the script has to quote both and
        // still keep its line structure.
        const RemoteSessionSpec spec{QUuid::createUuid(), "h", "~/a b", "claude", "/opt/it's/claude",
                                     "quorvane-0d2e6c55-0000-4000-8000-000000000001"};
        const QString script = RemoteCommand::sessionScript(spec);
        const QStringList lines = script.split(QLatin1Char('\n'));
        // The line count and the indexes below are tied together: a line added to the script moves
        // the ones checked here.
        QCOMPARE(lines.size(), 9);
        // "=" makes tmux match the session name exactly instead of by prefix, and the colon marks
        // it as a session. The output is discarded so that nothing is printed into the user's
        // terminal.
        QCOMPARE(lines[5], QStringLiteral("tmux set-option -t \"=$S:\" mouse on >/dev/null 2>&1"));
        // Eleven commands on one line, each silenced and followed by ";" and not "&&", so an
        // option that one tmux does not know cannot stop those after it.
        QCOMPARE(lines[4].count(QStringLiteral(">/dev/null 2>&1; ")), 11);
        // The name is written once and used through $S everywhere else, so the commands cannot end
        // up addressing different sessions.
        QCOMPARE(script.count(spec.tmuxSession), 1);
        QVERIFY(lines[1].contains(QStringLiteral("sudo apt install tmux")));
        // Quoted twice because two shells read it. The path first becomes
        // '/opt/homebrew/bin/claude' for the login shell; quoting that again turns each ' into
        // '\''. The first shell removes the outer layer and passes the inner one on.
        QCOMPARE(RemoteCommand::tmuxWindowCommand(QStringLiteral("/opt/homebrew/bin/claude"), {}),
                 QStringLiteral("exec \"${SHELL:-/bin/zsh}\" -lc ''\\''/opt/homebrew/bin/claude'\\'''"));
        // Code 127 is what a shell gives for a command it cannot find, so the message for it adds
        // the hint about tmux.
        QCOMPARE(RemoteExit::failed(127).message(QStringLiteral("mini")),
                 QStringLiteral("Could not start on mini (exit 127 \u2014 is tmux installed? sudo apt install tmux). "
                                "Press Enter to retry."));
    }

    // Variables are passed on by selection: an unlisted one such as SECRET is dropped. SHELL gets
    // a value even when the parent has none, while the agent socket appears only if the parent has
    // it and is not set to an empty text.
    void sshEnvironment()
    {
        QMap<QString, QString> parent{{"PATH", "/usr/bin"}, {"HOME", "/h"}, {"SECRET", "x"}};
        QMap<QString, QString> env = RemoteCommand::sshEnvironment(parent);
        QVERIFY(!env.contains(QStringLiteral("SSH_AUTH_SOCK")));
        QVERIFY(!env.contains(QStringLiteral("SECRET")));
        QCOMPARE(env.value(QStringLiteral("SHELL")), QStringLiteral("/bin/zsh"));
        parent.insert(QStringLiteral("SSH_AUTH_SOCK"), QStringLiteral("/run/agent.sock"));
        env = RemoteCommand::sshEnvironment(parent);
        QCOMPARE(env.value(QStringLiteral("SSH_AUTH_SOCK")), QStringLiteral("/run/agent.sock"));
    }

    // Each way the script ends, with folders and agent paths that a careless quote would
    // break or run: the agent records where it started and what it was called.
    void exitCodes_data()
    {
        QTest::addColumn<QString>("folder"); // made under the test's root unless "missing"
        QTest::addColumn<QString>("agentName");
        QTest::addColumn<bool>("withTmux");
        QTest::addColumn<QString>("ending"); // "exit" (the agent ends), "detach", or none
        QTest::addColumn<int>("code");
        // The codes tell the endings apart: 127 for no tmux, 1 for a folder that cannot be
        // entered, 75 for a detach that leaves the session running, and 0 once the agent itself
        // has ended.
        QTest::newRow("tmux missing") << "plain" << "agent" << false << "" << 127;
        QTest::newRow("folder missing") << "missing" << "agent" << true << "" << 1;
        QTest::newRow("detached") << "plain" << "agent" << true << "detach" << 75;
        QTest::newRow("agent ended") << "plain" << "agent" << true << "exit" << 0;
        QTest::newRow("quote and space") << "it's a dir" << "the agent's" << true << "exit" << 0;
        // If any shell on the way expanded these names, it would create the files pwned or pwned2,
        // which are looked for at the end.
        QTest::newRow("command substitution") << "$(touch pwned)" << "$(touch pwned2)" << true << "exit" << 0;
        // A relative folder that begins with "-" would be taken by cd as options unless the script
        // prevents it.
        QTest::newRow("leading dash") << "-rf x" << "-agent" << true << "detach" << 75;
    }
    void exitCodes()
    {
        QFETCH(QString, folder);
        QFETCH(QString, agentName);
        QFETCH(bool, withTmux);
        QFETCH(QString, ending);
        QFETCH(int, code);
        // Needed even for the row without tmux: the cleanup and the has-session check call the
        // real one.
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        const QString root = TestHome::makeDir(QStringLiteral("script-") + QUuid::createUuid().toString(QUuid::Id128));
        // Short: the server's socket path under it must fit a socket address, also below an
        // ordinary user's longer temporary folder.
        const QString tmuxDir = TestHome::makeDir(QStringLiteral("tmux-") + QUuid::createUuid().toString(QUuid::Id128).left(8));
        // After a detach the server goes on with the agent waiting inside it, so it has to be
        // stopped explicitly.
        auto cleanup = qScopeGuard([tmuxDir] { tmuxAt(tmuxDir, {QStringLiteral("kill-server")}); });
        const bool missing = folder == QLatin1String("missing");
        if (!missing)
            QVERIFY(QDir(root).mkpath(folder));
        const QString agentDir = root + QStringLiteral("/bin dir");
        // The agent leaves its working folder and its own name in files under HOME, announces
        // itself, then waits for a line. The wait keeps the session alive until the test detaches
        // or presses Return.
        const QString agent = FakeTool::write(agentDir + QLatin1Char('/') + agentName,
                                              "pwd > \"$HOME/agent-pwd\"\nprintf '%s' \"$0\" > \"$HOME/agent-name\"\n"
                                              "echo agent-ready\nread line\nexit 0\n");
        // As the whole PATH this folder makes tmux impossible to find, while /bin/sh still starts
        // because it is given by its full path.
        const QString emptyBin = TestHome::makeDir(QStringLiteral("empty-bin-") + QUuid::createUuid().toString(QUuid::Id128));
        // The complete environment of the script. TMUX_TMPDIR must be the folder tmuxAt() is
        // given, or the test would ask a different server about the session.
        const QStringList environment{QStringLiteral("HOME=") + root, QStringLiteral("SHELL=/bin/sh"),
                                      QStringLiteral("TERM=xterm-256color"), QStringLiteral("TMUX_TMPDIR=") + tmuxDir,
                                      QStringLiteral("PATH=") + (withTmux ? QStringLiteral("/usr/bin:/bin") : emptyBin)};
        const QString sessionName = QStringLiteral("quorvane-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // A relative folder is entered from the shell's own folder, as the host's home.
        const RemoteSessionSpec spec{QUuid::createUuid(), "h", missing ? root + QStringLiteral("/missing") : folder,
                                     "claude", agent, sessionName};
        ScriptRun run(RemoteCommand::sessionScript(spec), environment, root);

        if (!ending.isEmpty()) {
            // The agent prints this only after it has written both files, so seeing it means they
            // can be read.
            QTRY_VERIFY2_WITH_TIMEOUT(run.view.currentScreenText().contains(QStringLiteral("agent-ready")),
                                      qPrintable(run.view.currentScreenText()), 20000);
            QCOMPARE(readFile(root + QStringLiteral("/agent-pwd")).trimmed(), QDir(root + QLatin1Char('/') + folder).canonicalPath());
            QCOMPARE(readFile(root + QStringLiteral("/agent-name")), agent);
            if (ending == QLatin1String("detach"))
                QCOMPARE(tmuxAt(tmuxDir, {QStringLiteral("detach-client"), QStringLiteral("-s"), QLatin1Char('=') + sessionName}), 0);
            else
                run.view.sendText(QStringLiteral("\r"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(run.exit.has_value(), 20000);
        QCOMPARE(*run.exit, std::optional<int>(code));
        // has-session returns 0 only if the session exists. Just the detached rows may leave one
        // behind; where tmux or the folder is missing, none may have been created.
        const bool sessionLives = tmuxAt(tmuxDir, {QStringLiteral("has-session"), QStringLiteral("-t"), QLatin1Char('=') + sessionName}) == 0;
        QCOMPARE(sessionLives, code == 75);
        if (code == 127)
            QVERIFY(run.view.currentScreenText().contains(QStringLiteral("run: sudo apt install tmux")));
        QVERIFY(!QFile::exists(root + QStringLiteral("/pwned")));
        QVERIFY(!QFile::exists(root + QStringLiteral("/pwned2")));
    }

    // A session that was made without our options (by an earlier version, or by hand) gets
    // tmux's mouse mode when a tab attaches, so that the wheel scrolls its history; the
    // server's own setting stays as it was.
    void attachTurnsOnTheMouse()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        const QString root = TestHome::makeDir(QStringLiteral("script-mouse"));
        const QString tmuxDir = TestHome::makeDir(QStringLiteral("tmux-mouse"));
        auto cleanup = qScopeGuard([tmuxDir] { tmuxAt(tmuxDir, {QStringLiteral("kill-server")}); });
        const QString sessionName = QStringLiteral("quorvane-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Made before the script runs, with a long sleep in it, so the script finds the name taken
        // and has to attach. If it started a session of its own, /bin/true would end it at once.
        QCOMPARE(tmuxAt(tmuxDir, {"new-session", "-d", "-s", sessionName, "sleep 100000"}), 0);
        QString mouse;
        // -A includes inherited values. The session has no setting of its own yet, so this "off"
        // comes from the server's setting and confirms the starting point.
        QCOMPARE(tmuxAt(tmuxDir, {"show-options", "-A", "-v", "-t", "=" + sessionName + ":", "mouse"}, &mouse), 0);
        QCOMPARE(mouse.trimmed(), QStringLiteral("off"));
        const QStringList environment{QStringLiteral("HOME=") + root, QStringLiteral("SHELL=/bin/sh"),
                                      QStringLiteral("TERM=xterm-256color"), QStringLiteral("TMUX_TMPDIR=") + tmuxDir,
                                      QStringLiteral("PATH=/usr/bin:/bin")};
        const RemoteSessionSpec spec{QUuid::createUuid(), "h", root, "claude", "/bin/true", sessionName};
        ScriptRun run(RemoteCommand::sessionScript(spec), environment, root);
        // The effect seen from the terminal's side: once the option is on, tmux asks the attached
        // terminal to report the mouse.
        QTRY_VERIFY_WITH_TIMEOUT(run.view.engine().mouseMode() != TerminalMouseMode::off, 20000);
        // Without -A only the session's own value is printed, so "on" here proves that it was set
        // on the session and not inherited.
        QCOMPARE(tmuxAt(tmuxDir, {"show-options", "-v", "-t", "=" + sessionName + ":", "mouse"}, &mouse), 0);
        QCOMPARE(mouse.trimmed(), QStringLiteral("on"));
        // -g reads the server-wide value, which other sessions inherit; it has to remain "off".
        QCOMPARE(tmuxAt(tmuxDir, {"show-options", "-g", "-v", "mouse"}, &mouse), 0);
        QCOMPARE(mouse.trimmed(), QStringLiteral("off"));
        // Ends the script by a detach, so the terminal's process has finished before the view is
        // destroyed.
        QCOMPARE(tmuxAt(tmuxDir, {"detach-client", "-s", "=" + sessionName}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(run.exit.has_value(), 20000);
    }

    // The listing and make scripts on a tree an owner might have, in each shell a host
    // may log in with.
    void folderScripts_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::newRow("bash") << "/bin/bash";
        // Given by name and looked up in PATH, unlike the other two, because its place differs
        // between systems.
        QTest::newRow("zsh") << "zsh";
        QTest::newRow("sh") << "/bin/sh";
    }
    void folderScripts()
    {
        QFETCH(QString, shell);
        if (QStandardPaths::findExecutable(shell).isEmpty())
            QSKIP("this shell is not installed");
        const QString home = TestHome::makeDir(QStringLiteral("tree-") + QUuid::createUuid().toString(QUuid::Id128));
        // A name with a line feed cannot be told apart from two names: it is left out.
        // Nor can one that ends in a carriage return, which reads as a line end.
        for (const char *dir : {"b", "A", "a", ".git", "it's here", "$(touch pwned)", "-x/inner", "line\nfeed", "cr",
                                "cr\r/inner"})
            QVERIFY(QDir(home).mkpath(QString::fromUtf8(dir)));
        // An ordinary file beside the folders; it must not turn up in the listing.
        QFile plain(home + QStringLiteral("/file.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        const QString real = QDir(home).canonicalPath();

        using RemoteDirListing::parse;
        const auto top = parse(runShell(shell, RemoteDirListing::listScript(QStringLiteral("~")), home));
        QVERIFY(top);
        QCOMPARE(top->path, real);
        // Sorted with "$" and "-" before letters and "A" directly before "a". The hidden folder,
        // the file and the two names with a line end inside or after them are gone, while "cr"
        // appears once, for the folder really called that.
        QCOMPARE(top->directories, QStringList({"$(touch pwned)", "-x", "A", "a", "b", "cr", "it's here"}));
        // Entering it is refused rather than answered with the folder named without it.
        QVERIFY(!parse(runShell(shell, RemoteDirListing::listScript(real + QStringLiteral("/cr\r")), home)));
        // The tilde has to be expanded while everything after it stays quoted. The path that comes
        // back shows the home folder resolved and the quote intact.
        const auto quoted = parse(runShell(shell, RemoteDirListing::listScript(QStringLiteral("~/it's here")), home));
        QVERIFY(quoted && quoted->directories.isEmpty());
        QCOMPARE(quoted->path, real + QStringLiteral("/it's here"));
        const auto dash = parse(runShell(shell, RemoteDirListing::listScript(real + QStringLiteral("/-x")), home));
        QVERIFY(dash);
        QCOMPARE(dash->directories, QStringList({"inner"}));
        // A folder that is not there yields no listing at all, which the caller can tell from an
        // empty folder such as the quoted one above.
        QVERIFY(!parse(runShell(shell, RemoteDirListing::listScript(QStringLiteral("~/nope")), home)));
        // zsh's echo reads a backslash as an escape: the marker named another folder.
        const QString backslashes = QStringLiteral("b/back\\nslash\\c");
        QVERIFY(QDir(home).mkpath(backslashes));
        const auto escaped = parse(runShell(shell, RemoteDirListing::listScript(real + QLatin1Char('/') + backslashes), home));
        QVERIFY(escaped);
        QCOMPARE(escaped->path, real + QLatin1Char('/') + backslashes);
        // The same trap on the other script: the new folder's path must come back with its
        // backslash, or the browser would move somewhere else.
        const auto madeEscaped = parse(runShell(shell, RemoteDirListing::makeDirectoryScript(real + QStringLiteral("/b"), QStringLiteral("mk\\ndir")), home));
        QVERIFY(madeEscaped);
        QCOMPARE(madeEscaped->path, real + QStringLiteral("/b/mk\\ndir"));

        // Trims to "it's $(touch pwned2)". The quote and the substitution remain because they are
        // legal in a folder name; keeping them from running is the script's task.
        const QString name = *RemoteDirListing::validFolderName(QStringLiteral("  it's $(touch pwned2) "));
        const auto made = parse(runShell(shell, RemoteDirListing::makeDirectoryScript(QStringLiteral("~"), name), home));
        QVERIFY(made);
        QCOMPARE(made->path, real + QStringLiteral("/it's $(touch pwned2)"));
        // The answer to a make is the listing of the new folder, not of its parent, which is why
        // it is empty here.
        QVERIFY(made->directories.isEmpty());
        // "cd -" would go back to the folder before; the browser moves into the one made.
        const auto dashMade = parse(runShell(shell, RemoteDirListing::makeDirectoryScript(real + QStringLiteral("/b"), QStringLiteral("-")), home));
        QVERIFY(dashMade);
        QCOMPARE(dashMade->path, real + QStringLiteral("/b/-"));
        // A second make of the same name fails by its marker.
        QVERIFY(!parse(runShell(shell, RemoteDirListing::makeDirectoryScript(QStringLiteral("~"), name), home)));
        QVERIFY(!QFile::exists(home + QStringLiteral("/pwned")));
        QVERIFY(!QFile::exists(home + QStringLiteral("/pwned2")));
    }

    // A host's folders may be named like the scripts' markers (a colon is an ordinary
    // character there): they are listed and entered like any other folder.
    void foldersNamedLikeMarkers_data()
    {
        QTest::addColumn<QString>("name");
        // In a listing this folder's line reads "quorvane-error:cannot-open/", a marker's text
        // with a slash after it. Taken for a marker, it would make its parent impossible to open.
        QTest::newRow("the error marker") << "quorvane-error:cannot-open";
        QTest::newRow("the make error marker") << "quorvane-error:mkdir-failed";
        // Mistaken for the path marker, this line would replace the real path of the folder being
        // listed.
        QTest::newRow("the path marker") << "quorvane-pwd:etc";
    }
    void foldersNamedLikeMarkers()
    {
        QFETCH(QString, name);
        const QString home = TestHome::makeDir(QStringLiteral("marks-") + QUuid::createUuid().toString(QUuid::Id128));
        // The inner folder gives the second half something to find: seeing "inner" proves that the
        // oddly named folder was entered and not just accepted.
        for (const QString &dir : QStringList{QStringLiteral("a"), name + QStringLiteral("/inner")})
            QVERIFY(QDir(home).mkpath(dir));
        const QString real = QDir(home).canonicalPath();

        const auto top = RemoteDirListing::parse(runShell(QStringLiteral("/bin/sh"),
                                                          RemoteDirListing::listScript(QStringLiteral("~")), home));
        QVERIFY(top);
        QCOMPARE(top->path, real);
        QCOMPARE(top->directories, QStringList({"a", name}));
        const auto inside = RemoteDirListing::parse(
            runShell(QStringLiteral("/bin/sh"), RemoteDirListing::listScript(real + QLatin1Char('/') + name), home));
        QVERIFY(inside);
        QCOMPARE(inside->path, real + QLatin1Char('/') + name);
        QCOMPARE(inside->directories, QStringList({"inner"}));
    }

    void parsing_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("directories");
        // Folder lines end in "/", so "file" is dropped, and ".git/" goes because it is hidden.
        // The remaining b, A and a sort without regard to case to A, a, b.
        QTest::newRow("sorted, hidden dropped, equal names keep order")
            << "quorvane-pwd:/p\nb/\nA/\n.git/\na/\nfile\n" << true << "/p" << QStringList({"A", "a", "b"});
        QTest::newRow("windows line ends") << "quorvane-pwd:/p\r\nx/\r\n" << true << "/p" << QStringList({"x"});
        // Text a login shell prints before the marker is ignored, since a host may greet its
        // users.
        QTest::newRow("login banner first") << "Welcome\nquorvane-pwd:/p\n" << true << "/p" << QStringList();
        // Only an absolute path is accepted; a relative one would mean a different folder to every
        // later command.
        QTest::newRow("relative path") << "quorvane-pwd:p\n" << false << "" << QStringList();
        QTest::newRow("no marker") << "x/\n" << false << "" << QStringList();
        QTest::newRow("empty") << "" << false << "" << QStringList();
        // An error marker wins even if a path follows it, so a failed command cannot pass for a
        // listing.
        QTest::newRow("error and path") << "quorvane-error:cannot-open\nquorvane-pwd:/p\n" << false << ""
                                        << QStringList();
    }
    void parsing()
    {
        QFETCH(QString, output);
        QFETCH(bool, ok);
        QFETCH(QString, path);
        QFETCH(QStringList, directories);
        const auto listing = RemoteDirListing::parse(output);
        QCOMPARE(listing.has_value(), ok);
        // A refused output has no listing to compare, so the path and directories of such rows are
        // only placeholders.
        if (ok)
            QCOMPARE(*listing, (RemoteDirListing::Listing{path, directories}));
    }

    void folderNames_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name"); // empty: refused
        QTest::newRow("spaces around") << "  new  " << "new";
        QTest::newRow("blank") << " \t " << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("slash") << "a/b" << "";
        QTest::newRow("line feed") << "a\nb" << "";
        // A carriage return counts as white space, so plain trimming would turn this into "a" and
        // make a folder other than the one typed. It is refused instead, also when spaces follow
        // it, as in the next row.
        QTest::newRow("carriage return at the end") << "a\r" << "";
        QTest::newRow("carriage return before spaces") << "a\r  " << "";
        // Inside a name it is kept: only at the end could it be confused with a line end in a
        // listing.
        QTest::newRow("carriage return inside") << "a\rb" << "a\rb";
        QTest::newRow("tab inside") << "a\tb" << "a\tb";
        QTest::newRow("quote") << "it's" << "it's";
    }
    void folderNames()
    {
        QFETCH(QString, typed);
        QFETCH(QString, name);
        // A refusal and an empty name compare the same here. That loses nothing, because a blank
        // name is itself refused and a valid one is never empty.
        QCOMPARE(RemoteDirListing::validFolderName(typed).value_or(QString()), name);
    }
};

QRVN_TEST(RemoteSessionScriptTest)
} // namespace TestFile_RemoteSessionScriptTest

#include "RemoteSessionScriptTest.moc"
