/*
 * Tests the finding of installed agent tools and their versions on three levels: parsing of marked
 * shell output, probing fake tools through a real login shell, and probing the real Claude Code
 * and Codex tools. The fake tools are small scripts in test folders, reached by putting a folder
 * at the front of PATH or by an override path. PATH belongs to the whole process, so each test
 * that changes it saves the old value, runs the probe and puts the value back before the first
 * check of a result. Start-up files written to the shared test home are removed again when their
 * holder goes out of scope.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentStateMonitor.h"
#include "Orchestration/AgentVersionProbe.h"
#include "TestHome.h"
#include "FakeTool.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

namespace TestFile_AgentVersionProbeTest {
namespace {
// An agent reduced to what the probe tests vary, its id and its binary name. The two are kept
// apart so that a result looked up by id shows that the id, not the binary, is the key.
class ProbeProvider final : public AgentProvider
{
public:
    ProbeProvider(QString id, QString binary) : m_id(std::move(id)), m_binary(std::move(binary)) {}
    QString id() const override { return m_id; }
    QString displayName() const override { return m_id; }
    QColor accentColor() const override { return Qt::red; }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::bolt; }
    QString binaryName() const override { return m_binary; }
    QString resolveLaunchCommand(const QString &) const override { return m_binary; }
    // The pointer is null, so an agent made here suits tests that need no state monitor.
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return {}; }

private:
    QString m_id, m_binary;
};

// Builds the agents in the order given. The tests lean on that order where it matters which agent
// comes first, as with start-up text printed before the first block.
AgentVersionProbe::Agents agents(std::initializer_list<std::pair<QString, QString>> list)
{
    AgentVersionProbe::Agents out;
    for (const auto &[id, binary] : list)
        out.append(std::make_shared<ProbeProvider>(id, binary));
    return out;
}

using Outcome = AgentVersionProbe::Outcome;

// The owner's start-up files in the test home, each holding `text`, for as long as this
// lives: the home is shared with the classes that run after this one.
struct StartUpFiles
{
    // Recorded even for a file that could not be written, so the destructor tries to remove each
    // one that was reached.
    QStringList paths;
    // A failed check cannot end the test from inside this constructor, so the failure is kept here
    // and the test must check it. Once false it stays false, and the files after the failure are
    // not opened.
    bool written = true;
    // Each name is appended directly to the home path and so must begin with a slash. A file
    // already there under that name is overwritten, and it is removed at the end, not restored.
    StartUpFiles(const QStringList &names, const QByteArray &text)
    {
        for (const QString &name : names) {
            const QString path = QDir::homePath() + name;
            // QFile does not create missing folders, and a name such as /.config/fish/config.fish
            // needs two of them.
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            // The file is closed at the end of each round, which flushes it, so the text is on
            // disk before a test starts its shell.
            written = written && file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
            paths << path;
        }
    }
    // Also runs when a check fails, since a failing QCOMPARE or QVERIFY returns from the test
    // function and unwinds it.
    ~StartUpFiles()
    {
        for (const QString &path : paths)
            QFile::remove(path);
    }
};
}


class AgentVersionProbeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row holds the lines that follow one agent's marker line, and the outcome expected from
    // them. A default Outcome stands for a tool that is not counted as installed.
    void outcome_data()
    {
        QTest::addColumn<QString>("block");
        QTest::addColumn<Outcome>("expected");
        QTest::newRow("version with trailing space")
            << "BIN:/x/claude\nEXIT:0\nVERSION:2.1.3 (Claude Code) \n" << Outcome{true, QString("2.1.3 (Claude Code)")};
        QTest::newRow("empty version") << "EXIT:0\nVERSION:\n" << Outcome{};
        QTest::newRow("version without digit") << "EXIT:0\nVERSION:unknown\n" << Outcome{};
        // The number must follow the colon directly and end the line: a blank on either side makes
        // it unreadable, while a plus sign is accepted.
        QTest::newRow("exit with blank") << "EXIT: 0\nVERSION:1.0\n" << Outcome{};
        QTest::newRow("exit with trailing blank") << "EXIT:0 \nVERSION:1.0\n" << Outcome{};
        QTest::newRow("exit with plus") << "EXIT:+0\nVERSION:1.0\n" << Outcome{true, QString("1.0")};
        QTest::newRow("non-zero exit") << "EXIT:1\nVERSION:1.0\n" << Outcome{};
        // 4294967296 is 2 to the power of 32, which would wrap to 0 in a 32-bit integer and pass
        // for success. It has to be refused instead.
        QTest::newRow("exit overflow") << "EXIT:4294967296\nVERSION:1.0\n" << Outcome{};
        QTest::newRow("NOTFOUND wins") << "EXIT:0\nNOTFOUND\nVERSION:1.0\n" << Outcome{};
        // The later EXIT line replaces the earlier one even when it cannot be read, so the 0
        // before it does not count. In the next row 3 is replaced by 0 in the same way.
        QTest::newRow("last exit decides, even unreadable") << "EXIT:0\nEXIT:x\nVERSION:1.0\n" << Outcome{};
        QTest::newRow("last exit decides") << "EXIT:3\nEXIT:0\nVERSION:1.0\n" << Outcome{true, QString("1.0")};
        QTest::newRow("cut before version") << "BIN:/x\nEXIT:0\n" << Outcome{};
        // The digit 1 and 198 letters make 199 characters, the longest version accepted. The row
        // after the next has one letter more, 200 in all, and is refused.
        QTest::newRow("199 characters") << "EXIT:0\nVERSION:1" + QString(198, 'a') + "\n"
                                        << Outcome{true, "1" + QString(198, 'a')};
        QTest::newRow("200 characters") << "EXIT:0\nVERSION:1" + QString(199, 'a') + "\n" << Outcome{};
        // The first VERSION line has no digit and, at 9 + 300 = 309 characters, is also too long.
        // It is passed over and the search goes on to the next one.
        QTest::newRow("warning line before the version")
            << "EXIT:0\nVERSION:WARNING: " + QString(300, 'w') + "\nVERSION:codex-cli 0.171.0\n"
            << Outcome{true, QString("codex-cli 0.171.0")};
        // The empty line is skipped, "tool 1.0" is taken, and "build 2" is ignored although it
        // holds a digit too.
        QTest::newRow("first line with a version wins")
            << "EXIT:0\nVERSION:\nVERSION:tool 1.0\nVERSION:build 2\n" << Outcome{true, QString("tool 1.0")};
    }
    void outcome()
    {
        QFETCH(QString, block);
        QFETCH(Outcome, expected);
        // The marker line is put in front here, so the rows need not repeat it and every block
        // belongs to the one id asked for.
        const auto result = AgentVersionProbe::parse("@@QRVN_AGENT@@claude\n" + block, {"claude"});
        // There is an entry even when the tool is not installed. A block that was read and found
        // wanting differs from an agent with no block at all.
        QCOMPARE(result.size(), 1);
        QCOMPARE(result.value("claude").installed, expected.installed);
        QCOMPARE(result.value("claude").version, expected.version);
    }

    // Covers several blocks in one output. The greeting before the first marker is dropped, gemini
    // is dropped because it was not asked for, and the second claude block replaces the first, so
    // 2.0 is expected and not 1.0.
    void blocks()
    {
        const QString out = "Welcome to your shell\n"
                            "@@QRVN_AGENT@@claude\nEXIT:0\nVERSION:1.0\n"
                            "@@QRVN_AGENT@@gemini\nEXIT:0\nVERSION:9.9\n"
                            "@@QRVN_AGENT@@codex\nNOTFOUND\n"
                            "@@QRVN_AGENT@@claude\nEXIT:0\nVERSION:2.0\n"
                            "@@QRVN_AGENT@@grok \nEXIT:0\nVERSION:1\n";
        const auto r = AgentVersionProbe::parse(out, {"claude", "codex", "grok"});
        QCOMPARE(r.keys(), (QStringList{"claude", "codex"})); // "grok " is another id
        QCOMPARE(r.value("claude").version, std::optional<QString>("2.0"));
        // codex is among the keys above although its block says NOTFOUND, while grok, which got no
        // block under its exact id, has no entry.
        QVERIFY(!r.value("codex").installed);
    }

    // The id is put in upper case, and hyphens and dots become underscores, because a shell
    // variable name cannot hold them.
    void envKey_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("claude") << "claude" << "QRVN_OVERRIDE_CLAUDE";
        QTest::newRow("hyphen and dot") << "my-agent.v2" << "QRVN_OVERRIDE_MY_AGENT_V2";
    }
    void envKey()
    {
        QFETCH(QString, id);
        QFETCH(QString, key);
        QCOMPARE(AgentVersionProbe::envKey(id), key);
    }

    void nothingToProbeStartsNoShell()
    {
        int runs = 0;
        // Stands in for the process runner and counts its calls, so the test can tell that no
        // shell was asked for.
        auto run = [&](const QString &, const ProcessRunner::Environment &) {
            ++runs;
            return ProcessRunner::Result{};
        };
        QVERIFY(AgentVersionProbe::probeAll({}, {}, run).isEmpty());
        // An agent with an empty binary name has nothing to look up. It is left out of the result,
        // not listed as missing.
        QVERIFY(AgentVersionProbe::probeAll(agents({{"shell", ""}}), {}, run).isEmpty());
        QCOMPARE(runs, 0);
    }

    // One real login-shell run for every agent: an override that names an executable
    // file wins, one that does not falls back to PATH, and a missing tool is NOTFOUND.
    void probesThroughTheLoginShell()
    {
        const QString dir = TestHome::makeDir("tools");
        // The copy on PATH and the override print different versions, so the result shows which of
        // them ran. The second line must not end up in the version.
        FakeTool::write(dir + "/bin/alpha", "echo 'alpha 1.2.3'\necho 'second line'\n");
        FakeTool::write(dir + "/override/alpha-custom", "echo 'custom 9.0'\n");
        FakeTool::write(dir + "/bin/beta", "echo 'beta 4.5'\nexit 0\n");
        // The owner named the tool's folder instead of the tool: a launch looks the tool
        // up on PATH, and so does the probe.
        FakeTool::write(dir + "/bin/epsilon", "echo 'epsilon 5.6'\n");
        // A folder normally carries the execute permission too, so that permission alone does not
        // tell it from a tool.
        QVERIFY(QDir().mkpath(dir + "/override/epsilon-folder"));
        // Prints a good version but exits with 3, so it must not count as installed.
        FakeTool::write(dir + "/bin/failing", "echo 'failing 1.0'\nexit 3\n");
        // A long warning on standard error beside the version, and a version printed on
        // standard error alone.
        FakeTool::write(dir + "/bin/warned", "echo '" + QByteArray(300, 'w') + "' >&2\necho 'warned 0.171.0'\n");
        FakeTool::write(dir + "/bin/stderr-only", "echo 'quiet 2.0' >&2\n");
        // Opening the file for writing creates it without the execute permission, which makes it
        // an override that exists but cannot be run.
        QFile plain(dir + "/override/not-executable");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QByteArray oldPath = qgetenv("PATH");
        // The test folder goes in front, so its tools are found first, and the old entries stay so
        // that the shell still finds its usual commands.
        qputenv("PATH", (dir + "/bin:" + oldPath).toUtf8());
        // The alpha override has a blank before it, a tilde for the home and a line break after
        // it. With a home of /h and the folder /h/tools it reads "
        // ~/tools/override/alpha-custom\n", and it must still lead to the file. The gamma override
        // is nothing but blanks.
        QMap<QString, QString> overrides{{"alpha", " ~/" + QDir(TestHome::path()).relativeFilePath(dir) + "/override/alpha-custom\n"},
                                         {"beta", dir + "/override/not-executable"},
                                         {"gamma", "   "},
                                         {"epsilon", dir + "/override/epsilon-folder"}};
        // Several binaries differ from their ids. The apostrophes in "quote's" and "it's" must
        // survive the quoting for the shell, or they would upset the script for the agents listed
        // after them too.
        const auto result = AgentVersionProbe::probeAll(
            agents({{"alpha", "alpha"}, {"beta", "beta"}, {"gamma", "gamma-missing"}, {"delta", "failing"},
                    {"quote's", "it's"}, {"warned", "warned"}, {"stderr-only", "stderr-only"},
                    {"epsilon", "epsilon"}}),
            [&](const QString &id) { return overrides.contains(id) ? std::optional(overrides[id]) : std::nullopt; });
        // Put back before the first comparison, because a failing one returns at once and would
        // leave the changed PATH to later tests.
        qputenv("PATH", oldPath);
        QCOMPARE(result.value("alpha"), (Outcome{true, QString("custom 9.0")}));
        QCOMPARE(result.value("beta"), (Outcome{true, QString("beta 4.5")}));
        QCOMPARE(result.value("gamma"), Outcome{});
        QCOMPARE(result.value("delta"), Outcome{});
        // value() gives a default Outcome for an absent key as well, so the comparison above
        // cannot tell a missing tool from a missing entry. This check can.
        QVERIFY(result.contains("gamma"));
        QCOMPARE(result.value("quote's"), Outcome{});
        QCOMPARE(result.value("warned"), (Outcome{true, QString("warned 0.171.0")}));
        QCOMPARE(result.value("stderr-only"), (Outcome{true, QString("quiet 2.0")}));
        QCOMPARE(result.value("epsilon"), (Outcome{true, QString("epsilon 5.6")}));
        // All eight agents have an entry, including delta and quote's, whose default outcomes
        // alone would not prove it.
        QCOMPARE(result.size(), 8);
    }

    // Start-up files that print without ending the line (a window title, a greeting made
    // with printf): the first agent's block still begins a line of its own, so the first
    // agent is not lost with the text before it.
    void startUpTextWithoutALineEnd_data()
    {
        QTest::addColumn<QByteArray>("startup");
        // The line break in each row ends the command in the start-up file and is not printed.
        // Without a break before the marker the output would run on as "Welcome
        // back@@QRVN_AGENT@@first".
        QTest::newRow("window title") << QByteArray("printf '\\033]0;owner@host\\007'\n");
        QTest::newRow("greeting") << QByteArray("printf 'Welcome back'\n");
        QTest::newRow("colour reset") << QByteArray("printf 'ready \\033[0m'\n");
    }
    void startUpTextWithoutALineEnd()
    {
        QFETCH(QByteArray, startup);
        const QString dir = TestHome::makeDir("unended");
        FakeTool::write(dir + "/bin/first-tool", "echo 'first 1.0'\n");
        FakeTool::write(dir + "/bin/second-tool", "echo 'second 2.0'\n");
        // Whichever shell the owner has here reads one of these.
        const StartUpFiles files({"/.profile", "/.bash_profile", "/.zprofile", "/.zshrc", "/.config/fish/config.fish"},
                                 startup);
        // Checked before PATH is changed, so an early return here leaves nothing to put back.
        QVERIFY(files.written);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", (dir + "/bin:" + oldPath).toUtf8());
        const auto result = AgentVersionProbe::probeAll(agents({{"first", "first-tool"}, {"second", "second-tool"}}),
                                                        [](const QString &) { return std::nullopt; });
        qputenv("PATH", oldPath);
        QCOMPARE(result.value("first"), (Outcome{true, QString("first 1.0")}));
        QCOMPARE(result.value("second"), (Outcome{true, QString("second 2.0")}));
    }

    // The owner's alias or wrapper function over the tool itself (the tool with their
    // favourite flags) does not hide the installed tool.
    void aliasOverTheTool_data()
    {
        QTest::addColumn<QByteArray>("startup");
        QTest::newRow("alias with the owner's flags") << QByteArray("alias first-tool='first-tool --owners-flag'\n");
        // The alias leads to a path that this test does not create, so a probe that went through
        // the alias would find no tool.
        QTest::newRow("alias to a path") << QByteArray("alias first-tool=\"$HOME/nowhere/first-tool\"\n");
        // Inside the function, "command" skips the function itself and reaches the tool on PATH.
        // Without it the function would call itself without end.
        QTest::newRow("wrapper function")
            << QByteArray("first-tool() { command first-tool --owners-flag \"$@\"; }\n");
    }
    void aliasOverTheTool()
    {
        QFETCH(QByteArray, startup);
        const QString dir = TestHome::makeDir("aliased");
        FakeTool::write(dir + "/bin/first-tool", "echo 'first 1.0'\n");
        // bash and zsh, whichever the owner has here, read one of these when interactive.
        const StartUpFiles files({"/.bash_profile", "/.zshrc"}, startup);
        QVERIFY(files.written);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", (dir + "/bin:" + oldPath).toUtf8());
        const auto result = AgentVersionProbe::probeAll(agents({{"first", "first-tool"}}),
                                                        [](const QString &) { return std::nullopt; });
        qputenv("PATH", oldPath);
        QCOMPARE(result.value("first"), (Outcome{true, QString("first 1.0")}));
    }

    // A start-up file leaves a helper running that keeps the shell's output open after the
    // shell has answered: the answers count (an installed tool is installed, a missing one
    // missing, not both unknown), and the helper is left running.
    void startUpLeavesSomethingRunning()
    {
        const QString dir = TestHome::makeDir("lingering");
        const QString pidFile = dir + "/helper.pid";
        FakeTool::write(dir + "/bin/first-tool", "echo 'first 1.0'\n");
        // The helper inherits the shell's output and sleeps for 60 s, far beyond the probe's 6 s
        // limit. The process ids are appended because one shell may read more than one of these
        // files, each starting its own helper.
        const StartUpFiles files({"/.profile", "/.bash_profile", "/.zprofile", "/.zshrc"},
                                 "sleep 60 &\necho $! >> '" + QFile::encodeName(pidFile) + "'\n");
        QVERIFY(files.written);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", (dir + "/bin:" + oldPath).toUtf8());
        const auto result = AgentVersionProbe::probeAll(agents({{"first", "first-tool"}, {"second", "qrvn-missing-tool"}}),
                                                        [](const QString &) { return std::nullopt; });
        qputenv("PATH", oldPath);
        QFile f(pidFile);
        // The file exists only if the shell read a start-up file, so this also proves that a
        // helper was started.
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> helpers = f.readAll().trimmed().split('\n');
        bool stillRuns = true;
        for (const QByteArray &pid : helpers) {
            // kill() with 0 would signal the test's own process group, and with -1 nearly every
            // process of the user. Empty or unreadable text converts to 0 and is stopped here.
            QVERIFY(pid.toLongLong() > 0);
            // Signal 0 sends nothing and just tells whether the process exists. The helpers are
            // then ended before the results are compared, so a failing comparison does not leave
            // them running.
            stillRuns = stillRuns && ::kill(pid_t(pid.toLongLong()), 0) == 0;
            ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
        QCOMPARE(result.value("first"), (Outcome{true, QString("first 1.0")}));
        QVERIFY(result.contains("second"));
        QVERIFY(!result.value("second").installed);
        QVERIFY(stillRuns);
    }

    // A tool that hangs on --version: the shell and everything it started are ended when
    // the 6 s limit passes, and the hanging agent gets no version.
    void hangingToolIsEndedAsAGroup()
    {
        const QString dir = TestHome::makeDir("hang");
        const QString pidFile = dir + "/grandchild.pid";
        // The script starts one sleep in the background, notes its process id, and then hangs in a
        // second sleep. The background one is a grandchild that ending the script alone would not
        // reach.
        FakeTool::write(dir + "/stuck", QByteArray("sleep 300 &\necho $! > '") + pidFile.toUtf8() + "'\nsleep 300\n");
        FakeTool::write(dir + "/fine", "echo 'fine 1.0'\n");
        // Both tools are named by full path through the override, so PATH stays as it is. The
        // working tool comes first, and its answer must survive the end of the run.
        const auto result = AgentVersionProbe::probeAll(
            agents({{"fine", "fine"}, {"stuck", "stuck"}}),
            [&](const QString &id) { return std::optional<QString>(dir + "/" + id); });
        QCOMPARE(result.value("fine"), (Outcome{true, QString("fine 1.0")}));
        QVERIFY(!result.value("stuck").installed);
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const pid_t pid = pid_t(f.readAll().trimmed().toLongLong());
        QVERIFY(pid > 0);
        // A killed process still answers signal 0 until its parent has collected it, so its end is
        // polled for up to 10 s, not checked once.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
    }

    // The real Claude Code and Codex command-line tools answer --version offline.
    void realAgents()
    {
        QString bin = qEnvironmentVariable("QRVN_TEST_AGENTS_BIN");
        // Declared outside the branch because the folder is deleted with this object, and the
        // tools in it must last until the probe has run.
        QTemporaryDir prefix;
        if (bin.isEmpty()) {
            if (QStandardPaths::findExecutable("npm").isEmpty())
                QSKIP("npm is not installed and QRVN_TEST_AGENTS_BIN is unset: the real agent tools are not available");
            QProcess npm;
            // Error output is merged in, so the skip message below can quote the end of whatever
            // npm printed.
            npm.setProcessChannelMode(QProcess::MergedChannels);
            npm.start("npm", {"install", "--prefix", prefix.path(), "--no-audit", "--no-fund", "--loglevel=error",
                              "@anthropic-ai/claude-code@2.1.346", "@openai/codex@0.171.0"});
            // Waits up to 400 s. A failed or slow install skips the test, since it says nothing
            // about the probe.
            if (!npm.waitForFinished(400000) || npm.exitCode() != 0)
                QSKIP(qPrintable("npm install of the agent tools failed: " + QString::fromUtf8(npm.readAll().right(400))));
            bin = prefix.path() + "/node_modules/.bin";
        }
        const auto registry = AgentRegistry::all();
        AgentVersionProbe::Agents two;
        for (const auto &p : registry) {
            if (p->id() == "claude" || p->id() == "codex")
                two.append(p);
        }
        // Both ids must be in the real registry, or the checks below would be about agents that
        // were not probed.
        QCOMPARE(two.size(), 2);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", (bin + ":" + oldPath).toUtf8());
        // Codex warns on stderr when its home lies inside the temporary folder, as the
        // test HOME does: the warning is no reason to take it as missing.
        const auto result = AgentVersionProbe::probeAll(two, [](const QString &) { return std::nullopt; });
        qputenv("PATH", oldPath);
        QVERIFY2(result.value("claude").installed, qPrintable(result.value("claude").version.value_or("-")));
        // Reading through the optional relies on the installed check just before it. The number
        // must match the package installed above, and a folder given by QRVN_TEST_AGENTS_BIN has
        // to hold these same versions.
        QVERIFY(result.value("claude").version->contains("2.1.346"));
        QVERIFY2(result.value("codex").installed, "codex --version gave no short version line");
        QVERIFY2(result.value("codex").version->contains("0.171.0"), qPrintable(*result.value("codex").version));
    }
};

QRVN_TEST(AgentVersionProbeTest)
} // namespace TestFile_AgentVersionProbeTest

#include "AgentVersionProbeTest.moc"
