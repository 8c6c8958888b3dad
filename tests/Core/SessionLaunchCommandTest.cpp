/*
 * These tests pin the shell text and argument lists that start an agent or a plain shell in a tab,
 * first by exact string comparison and then by running the built line in real shells.
 * buildAgentLaunchSegment quotes the agent's words, shellCommand wraps that segment with the
 * folder change, the exit report and a final shell, and shellArguments or process turns the line
 * into something to execute. An ExitReportScanner then reads the agent's status out of the
 * terminal output, which works only if it holds the nonce that went into the line.
 */
#include "SessionLaunchCommand.h"
#include "Agent/Providers/LoginShell.h"
#include "FakeAgentProvider.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QProcess>
#include <QtTest>

namespace TestFile_SessionLaunchCommandTest {
namespace {
// The fake agent copied into a folder whose name needs quoting.
QString installFakeAgent()
{
    // The name holds a space, an apostrophe and a command substitution: if the agent's path were
    // left unquoted, the shell would split it or run the touch, and the marker file would show it.
    const QString bin = TestHome::makeDir(QStringLiteral("fake bin's $(touch pwned)"));
    const QString target = bin + QStringLiteral("/fake agent");
    // QFile::copy does not overwrite, so a copy left by an earlier data row would make this one
    // fail.
    QFile::remove(target);
    // An empty path tells the caller that the copy failed; realShellRunsTheLine checks for it
    // before it builds a line.
    if (!QFile::copy(QStringLiteral(QRVN_TEST_FIXTURES "/fake-agent-record.py"), target))
        return {};
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return target;
}
}

// Qt Test runs the private slots as tests and calls a slot's namesake ending in _data first, to
// fill the rows that QFETCH reads. The class is declared in a .cpp file, so the .moc included at
// the end supplies its meta-object code.
class SessionLaunchCommandTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void liveStatusIsAddedOnce_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("added") << QStringList{"--x"} << QStringList{"--settings", "s.json"}
                               << QStringList{"--x", "--settings", "s.json"};
        // A flag already among the arguments wins: they come back unchanged, with "other" kept and
        // s.json not added.
        QTest::newRow("already there") << QStringList{"--settings", "other"} << QStringList{"--settings", "s.json"}
                                       << QStringList{"--settings", "other"};
        QTest::newRow("provider has none") << QStringList{"--x"} << QStringList{} << QStringList{"--x"};
    }
    void liveStatusIsAddedOnce()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, expected);
        FakeAgentProvider agent;
        agent.liveStatus = extra;
        // The session id is random because no expected row depends on it.
        QCOMPARE(SessionLaunchCommand::addingLiveStatus(args, agent, QUuid::createUuid()), expected);
    }

    // Every word is quoted on its own, plain ones included. An apostrophe closes the quotes, is
    // escaped and opens them again, so it's becomes 'it'\''s'.
    void launchSegmentQuotesEveryWord()
    {
        FakeAgentProvider agent;
        agent.separators = {"--"};
        // The variables are given as B, A and expected as A, B, so the text does not depend on the
        // order they are listed in. Name and value are quoted together, as one word for env.
        QCOMPARE(SessionLaunchCommand::buildAgentLaunchSegment(agent, "/opt/my tools/claude", {"--model", "it's"},
                                                               QString("hi"), std::nullopt,
                                                               {{"B", "2"}, {"A", "x y"}}),
                 QString("env 'A=x y' 'B=2' '/opt/my tools/claude' '--model' 'it'\\''s' '--' 'hi'"));
        // Without an agent path there is nothing to run, so the segment is empty even though
        // arguments were given.
        QCOMPARE(SessionLaunchCommand::buildAgentLaunchSegment(agent, "", {"--x"}, std::nullopt, std::nullopt, {}),
                 QString());
        // An empty prompt is dropped together with its "--" separator. The empty text in the next
        // argument still counts as present and gets its echo, where the nullopt of the first check
        // printed nothing.
        QCOMPARE(SessionLaunchCommand::buildAgentLaunchSegment(agent, "c", {}, QString(""), QString(""), {}),
                 QString("echo ''; 'c'"));
    }

    // Each row gives the part of the name that can be read. "my proj!" becomes my_proj, with
    // nothing left of the final mark; a name with no usable character falls back to "project"; an
    // emoji gives one underscore although QString stores it as two units; of an accented e written
    // as two characters, the letter stays.
    void tmuxSessionName_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("punctuation") << "/work/my proj!" << "my_proj-";
        QTest::newRow("only underscores") << "/work/___" << "project-";
        QTest::newRow("emoji is one character") << "/w/a\U0001F600b" << "a_b-";
        QTest::newRow("combining accent") << "/w/e\u0301x" << "e_x-";
    }
    void tmuxSessionName()
    {
        QFETCH(QString, folder);
        QFETCH(QString, prefix);
        const QString name = SessionLaunchCommand::tmuxSessionName(folder);
        QVERIFY2(name.startsWith(prefix), qPrintable(name));
        // Six characters follow the dash, so "my_proj-" with its 8 characters gives a name of 14.
        QCOMPARE(name.size(), prefix.size() + 6);
    }

    // Both paths end in "app", so only the characters after the dash can tell them apart, and
    // these must depend on the whole path. The same path must also give the same name again, or a
    // later tab could not find its session.
    void sameFolderNameInTwoProjectsGivesTwoTmuxSessions()
    {
        const QString a = SessionLaunchCommand::tmuxSessionName("/home/me/client-a/app");
        const QString b = SessionLaunchCommand::tmuxSessionName("/home/me/client-b/app");
        QVERIFY(a.startsWith("app-") && b.startsWith("app-"));
        QVERIFY(a != b);
        QCOMPARE(SessionLaunchCommand::tmuxSessionName("/home/me/client-a/app"), a);
    }

    // One Input is changed step by step, so each check also relies on the fields that the earlier
    // steps left set.
    void shellCommandShapes()
    {
        SessionLaunchCommand::Input in;
        in.shell = "/bin/ba sh";
        in.folder = QString("/tmp/it's");
        in.launchSegment = "'claude'";
        in.exitNonce = "abc";
        // The && keeps the agent from starting in the wrong folder when cd fails, while the
        // semicolon lets the exit report and the closing shell follow whatever the agent's status
        // was. The exec replaces the shell that ran the line with an interactive login shell.
        QCOMPARE(*SessionLaunchCommand::shellCommand(in),
                 QString("cd '/tmp/it'\\''s' && 'claude'; ") + SessionLaunchCommand::exitReport("abc")
                     + "; exec '/bin/ba sh' -il");
        // With no agent there is no exit to report, so the report goes too, although the nonce is
        // still set.
        in.launchSegment.clear();
        QCOMPARE(*SessionLaunchCommand::shellCommand(in), QString("cd '/tmp/it'\\''s' && exec '/bin/ba sh' -il"));
        // With no folder, segment or command there is no line at all, and the caller gets nullopt
        // instead of an empty string.
        in.folder.reset();
        QVERIFY(!SessionLaunchCommand::shellCommand(in));
        // A command given by the caller is passed on word for word: no quoting, no exit report and
        // no closing shell.
        in.command = QString("echo raw");
        QCOMPARE(*SessionLaunchCommand::shellCommand(in), QString("echo raw"));
        // A terminal tab's new tmux session takes the tab's variables by name, expanded by
        // the shell inside double quotes; names no shell variable can have are left out.
        SessionLaunchCommand::Input tab;
        tab.shell = "/bin/bash";
        tab.folder = QString("/w/app");
        tab.plainShell = true;
        // Only HOME and QRVN_SESSION_ID may come through. TMUX and TMUX_PANE are valid names but
        // are left out as well, since tmux sets them itself for what runs inside it.
        tab.environmentNames = {"HOME", "QRVN_SESSION_ID", "TMUX", "TMUX_PANE", "BAD-NAME", "A;B", "$(x)"};
        const QString line = *SessionLaunchCommand::shellCommand(tab);
        const QString name = SessionLaunchCommand::tmuxSessionName("/w/app");
        // Mouse mode for the tab's session alone, on a new session and on an attach.
        QVERIFY2(line.contains("; else tmux new -s '" + name
                               + "' -e \"HOME=${HOME}\" -e \"QRVN_SESSION_ID=${QRVN_SESSION_ID}\" \\; set-option -t '="
                               + name + ":' mouse on; fi; fi; "),
                 qPrintable(line));
        QVERIFY2(line.contains("then tmux set-option -t '=" + name + ":' mouse on \\; attach -t '=" + name + "'; else"),
                 qPrintable(line));
        // Found by its exact name only, never as the start of another session's name.
        QVERIFY2(line.contains("if tmux has-session -t '=" + name + "' 2>/dev/null;"), qPrintable(line));
        QVERIFY2(!line.contains(" -g "), qPrintable(line)); // nothing for the whole server
        // The search is case-sensitive, so the lower-case tmux commands in the line do not count.
        QVERIFY2(!line.contains("TMUX") && !line.contains("BAD") && !line.contains("A;B") && !line.contains("$(x)"),
                 qPrintable(line));
        QCOMPARE(SessionLaunchCommand::shellArguments(std::nullopt), QStringList{"--login"});
        QCOMPARE(SessionLaunchCommand::shellArguments(QString("x")), (QStringList{"-l", "-c", "x"}));
    }

    // Our command lines are POSIX sh: a shell that speaks it runs them as a login shell;
    // for fish /bin/sh runs them, and the line's own last step starts fish.
    void processForTheOwnersShell_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<bool>("withCommand");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        // Login start-up files can change PATH, so the lines run with "-l" carry this prefix. The
        // /bin/sh rows have no "-l", read no such files and expect the bare "x".
        const QString keep = LoginShell::keepingPath("/p");
        QTest::newRow("bash") << "/bin/bash" << true << "/bin/bash" << QStringList{"-l", "-c", keep + "x"};
        QTest::newRow("zsh") << "/usr/bin/zsh" << true << "/usr/bin/zsh" << QStringList{"-l", "-c", keep + "x"};
        QTest::newRow("fish") << "/usr/bin/fish" << true << "/bin/sh" << QStringList{"-c", "x"};
        // With no line to run, the owner's shell starts itself, with the login option that it
        // accepts: "--login" for fish, "-l" for dash and tcsh.
        QTest::newRow("fish, no command") << "/usr/bin/fish" << false << "/usr/bin/fish" << QStringList{"--login"};
        QTest::newRow("dash, no command") << "/bin/dash" << false << "/bin/dash" << QStringList{"-l"};
        QTest::newRow("tcsh, no command") << "/usr/bin/tcsh" << false << "/usr/bin/tcsh" << QStringList{"-l"};
        QTest::newRow("tcsh") << "/usr/bin/tcsh" << true << "/bin/sh" << QStringList{"-c", "x"};
    }
    void processForTheOwnersShell()
    {
        QFETCH(QString, shell);
        QFETCH(bool, withCommand);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        const SessionLaunchCommand::Process process =
            SessionLaunchCommand::process(shell, withCommand ? std::optional<QString>(QStringLiteral("x")) : std::nullopt,
                                          QStringLiteral("/p"));
        QCOMPARE(process.program, program);
        QCOMPARE(process.arguments, arguments);
    }

    // Every owner's shell, started the two ways a tab starts it (at the end of the tab's
    // line, and alone where there is no line), comes up as a login shell instead of
    // refusing its arguments: csh takes "-l" only alone, dash knows no "--login". With no
    // terminal to read, each ends at once with status 0.
    void everyOwnersShellStarts_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<bool>("withFolder");
        for (const char *shell : {"/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh", "/bin/csh"}) {
            QTest::addRow("%s, after cd", shell) << QString(shell) << true;
            QTest::addRow("%s, alone", shell) << QString(shell) << false;
        }
    }
    // Without a folder the Input holds nothing to run, so shellCommand gives nullopt and process
    // picks the arguments for a shell alone. With one, the line is a cd followed by exec of the
    // shell.
    void everyOwnersShellStarts()
    {
        QFETCH(QString, shell);
        QFETCH(bool, withFolder);
        if (!LoginShell::isExecutableFile(shell))
            QSKIP(qPrintable(shell + QStringLiteral(" is not installed (scripts/install-deps.sh installs it)")));
        const QString folder = TestHome::makeDir(QStringLiteral("owner's shell"));
        SessionLaunchCommand::Input in;
        in.shell = shell;
        if (withFolder)
            in.folder = folder;
        const SessionLaunchCommand::Process process =
            SessionLaunchCommand::process(shell, SessionLaunchCommand::shellCommand(in), qEnvironmentVariable("PATH"));
        QProcess proc;
        proc.setWorkingDirectory(folder);
        proc.start(process.program, process.arguments);
        // End of input makes an interactive shell leave; with the channel open it would wait for
        // commands until the timeout.
        proc.closeWriteChannel();
        QVERIFY(proc.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QVERIFY2(proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0,
                 qPrintable(process.arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + err));
        // A shell may complain about an option and still end with status 0, so its error text is
        // checked as well.
        QVERIFY2(!err.contains(QLatin1String("Unknown option")) && !err.contains(QLatin1String("Illegal option")),
                 qPrintable(err));
    }

    // The built line run by real shells: the agent gets exactly its words, starts in the
    // folder, sees its launch environment, and its exit is reported with its status.
    void realShellRunsTheLine_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<QString>("ending"); // FAKE_AGENT_EXIT=3 or FAKE_AGENT_SIGNAL=15
        QTest::addColumn<int>("reported");   // -1: no code
        QTest::newRow("bash, exit 3") << "/bin/bash" << "FAKE_AGENT_EXIT" << 3;
        QTest::newRow("dash, exit 3") << "/bin/dash" << "FAKE_AGENT_EXIT" << 3;
        // A shell shows death by signal 15 as status 128 + 15 = 143, which looks like an ordinary
        // exit code; the report must tell the two apart.
        QTest::newRow("bash, killed by a signal: no code, not 143") << "/bin/bash" << "FAKE_AGENT_SIGNAL" << -1;
        QTest::newRow("dash, killed by a signal: no code, not 143") << "/bin/dash" << "FAKE_AGENT_SIGNAL" << -1;
    }
    void realShellRunsTheLine()
    {
        QFETCH(QString, shell);
        QFETCH(QString, ending);
        QFETCH(int, reported);
        const QString agentPath = installFakeAgent();
        QVERIFY(!agentPath.isEmpty());
        const QString folder = TestHome::makeDir(QStringLiteral("proj 'q' $(touch pwned2)"));
        FakeAgentProvider agent;
        agent.separators = {"--"};
        // Double quotes, an apostrophe, both forms of command substitution, a variable and a line
        // break: each would reach the agent changed if the quoting let the shell see it.
        const QString prompt = "fix it's \"bug\" $(touch pwned3) `id` $HOME\nsecond line";
        // The empty last word checks that quoting keeps an argument with nothing in it, which an
        // unquoted line would lose.
        const QStringList args{"--flag", "a b", "it's", "$(touch pwned4)", ""};
        const QString segment = SessionLaunchCommand::buildAgentLaunchSegment(
            agent, agentPath, args, prompt, std::nullopt,
            {{ending, ending == "FAKE_AGENT_EXIT" ? "3" : "15"}, {"QRVN_STATUS_DIR", "/s d"}});
        SessionLaunchCommand::Input in;
        in.shell = shell;
        in.folder = folder;
        in.launchSegment = segment;
        in.exitNonce = SessionLaunchCommand::makeExitNonce();
        const auto line = SessionLaunchCommand::shellCommand(in);
        QVERIFY(line);

        QProcess proc;
        proc.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        proc.start(shell, SessionLaunchCommand::shellArguments(line));
        // The line ends in an interactive shell, which leaves only at end of input; without this
        // the wait below would run out.
        proc.closeWriteChannel();
        QVERIFY(proc.waitForFinished(60000));
        const QByteArray out = proc.readAllStandardOutput();
        QVERIFY2(out.contains("FAKE-AGENT-UP"), out.constData());

        SessionLaunchCommand::ExitReportScanner scanner(in.exitNonce);
        // A killed agent is still reported, with -1 as its status; nullopt would mean that no
        // report was found.
        QCOMPARE(scanner.feed(out), std::optional<int>(reported));

        QFile recordFile(folder + "/fake-agent-record.json");
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(recordFile.readAll()).object();
        QStringList argv;
        for (const auto &v : record["argv"].toArray())
            argv << v.toString();
        QCOMPARE(argv, (args + QStringList{"--", prompt}));
        // The agent's own view of its folder has symbolic links resolved, so the expected path is
        // resolved too.
        QCOMPARE(record["cwd"].toString(), QFileInfo(folder).canonicalFilePath());
        QCOMPARE(record["env"].toObject()["QRVN_STATUS_DIR"].toString(), QString("/s d"));
        // The marker names are relative: a substitution run before the cd would leave its file in
        // the test's directory, one run after it in the project folder, so both are searched.
        for (const char *marker : {"pwned", "pwned2", "pwned3", "pwned4"}) {
            QVERIFY(!QFile::exists(folder + "/" + marker));
            QVERIFY(!QFile::exists(QDir::currentPath() + "/" + marker));
        }
    }

    void exitScannerFindsSplitReportsOnce_data()
    {
        QTest::addColumn<int>("cut");
        // The bell that ends the report is at index 33, so in every row it arrives with the second
        // piece. A cut at 30 falls just before the digits; a cut at 33 delivers "127" complete but
        // not yet ended.
        for (int cut : {1, 3, 10, 26, 30, 33})
            QTest::newRow(qPrintable(QString::number(cut))) << cut;
    }
    void exitScannerFindsSplitReportsOnce()
    {
        QFETCH(int, cut);
        const QByteArray report = "text\x1b]7717;qrvn-agent-exit;n1;127\x07more";
        SessionLaunchCommand::ExitReportScanner scanner("n1");
        auto first = scanner.feed(report.left(cut));
        auto second = scanner.feed(report.mid(cut));
        QCOMPARE(first ? first : second, std::optional<int>(127));
        QVERIFY(scanner.seen());
        // A scanner gives its result once: the same report fed again, now in one piece, yields
        // nothing.
        QCOMPARE(scanner.feed(report), std::nullopt);
    }

    // Any program in the tab can print such a sequence, so only the one with the scanner's nonce
    // counts. A foreign one does not use the scanner up: the right report after it is still found.
    void exitScannerIgnoresOtherNonces()
    {
        SessionLaunchCommand::ExitReportScanner scanner("mine");
        QCOMPARE(scanner.feed("\x1b]7717;qrvn-agent-exit;theirs;0\x07"), std::nullopt);
        QCOMPARE(scanner.feed("\x1b]7717;qrvn-agent-exit;mine;0\x07"), (std::optional<int>(0)));
    }
};

QRVN_TEST(SessionLaunchCommandTest)
} // namespace TestFile_SessionLaunchCommandTest

#include "SessionLaunchCommandTest.moc"
