#include "Agent/Providers/AgentBinaryResolver.h"
#include "FakeTool.h"
#include "Onboarding/DependencyChecker.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_DependencyCheckerTest {
namespace {
// Must equal the token that installScript() prints. It is 24 characters long, and the scanner rows
// below depend on that: the 10 and 14 split, the 24 single characters and the tail limit of 23.
const QString kToken = QStringLiteral("___QUORVANE_DEPS_DONE___");

QStringList ids(const QList<Dependency> &rows)
{
    QStringList out;
    for (const Dependency &row : rows)
        out << row.id;
    return out;
}

// Looks an id up in the catalogue. An unknown id gets a made-up row whose install command is
// "true", which does nothing and succeeds, so tests can put invented tools into a selection and
// into a script that really runs.
Dependency row(const QString &id)
{
    for (const Dependency &candidate : DependencyChecker::all()) {
        if (candidate.id == id)
            return candidate;
    }
    Dependency unknown;
    unknown.id = id;
    unknown.displayName = id;
    unknown.installCommand = QStringLiteral("true");
    return unknown;
}

// Keeps the given order, so the caller decides how mixed up a selection is before installOrder()
// sees it.
QList<Dependency> rows(const QStringList &idList)
{
    QList<Dependency> out;
    for (const QString &id : idList)
        out << row(id);
    return out;
}

QString systemInstall(const QString &package)
{
    // One arg() call fills both places marked %1. The choice between direct and sudo is made by
    // the shell when the script runs, not when the text is built.
    return QStringLiteral("if [ \"$(id -u)\" -eq 0 ]; then apt-get install -y %1; else sudo apt-get install -y %1; fi")
        .arg(package);
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // A short write counts as a failure too, so a half-written profile cannot pass for a complete
    // one.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}
}

class DependencyCheckerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void catalogue()
    {
        const QList<Dependency> all = DependencyChecker::all();
        // The order is part of the contract: installOrder() and checkAll() are both expected to
        // follow it.
        QCOMPARE(ids(all), (QStringList{"git", "claude", "codex", "grok", "tmux"}));
        QCOMPARE(all.first().installCommand, systemInstall("git"));
        QCOMPARE(all.last().installCommand, systemInstall("tmux"));
        QCOMPARE(all.first().level, DependencyLevel::required);
        QCOMPARE(all.last().level, DependencyLevel::optional);
        QCOMPARE(all[1].detail, QStringLiteral("The Claude Code agent. At least one agent is needed."));
        for (const Dependency &agent : DependencyChecker::agents()) {
            QCOMPARE(agent.level, DependencyLevel::recommended);
            // The vendors' installers are fetched to a file over https, never piped.
            QVERIFY2(agent.installCommand.contains(QLatin1String("https://")), qPrintable(agent.installCommand));
            QVERIFY(!agent.installCommand.contains(QLatin1String("| sh")));
            QVERIFY(!agent.installCommand.contains(QLatin1String("| bash")));
        }
        // A set, so this compares membership only; the order of the agents is covered by the
        // catalogue check above and by the ordering rows.
        QCOMPARE(DependencyChecker::agentIDs(), (QSet<QString>{"claude", "codex", "grok"}));
        // Rows are the same tool by id alone.
        Dependency renamed = row(QStringLiteral("git"));
        // Equality ignores everything but the id, so comparing whole rows says nothing about their
        // texts. Tests that care about a name or a command have to compare that field.
        renamed.displayName = QStringLiteral("Other");
        QCOMPARE(renamed, row(QStringLiteral("git")));
    }

    void expandImpliedLeavesSelections()
    {
        // The selection is deliberately not in catalogue order and has to come back unchanged:
        // sorting belongs to installOrder(), not to this step.
        const QList<Dependency> selected = rows({"tmux", "git"});
        QCOMPARE(ids(DependencyChecker::expandImplied(selected, {})), (QStringList{"tmux", "git"}));
        QCOMPARE(ids(DependencyChecker::expandImplied({}, {})), QStringList());
    }

    void installOrder_data()
    {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("tmux, codex, git") << QStringList{"tmux", "codex", "git"} << QStringList{"git", "codex", "tmux"};
        QTest::newRow("agents in registry order") << QStringList{"grok", "claude", "codex"}
                                                  << QStringList{"claude", "codex", "grok"};
        // Unknown ids go behind the known ones and keep the order they were given in: zeta stays
        // before alpha, which sorting by name would swap.
        QTest::newRow("unknown last, stable") << QStringList{"zeta", "tmux", "alpha", "git"}
                                              << QStringList{"git", "tmux", "zeta", "alpha"};
        QTest::newRow("empty") << QStringList() << QStringList();
    }
    void installOrder()
    {
        QFETCH(QStringList, given);
        QFETCH(QStringList, expected);
        QCOMPARE(ids(DependencyChecker::installOrder(rows(given))), expected);
    }

    void installScript_data()
    {
        // The backslashes are doubled, so the script holds the two characters \n and printf turns
        // them into line breaks. The first break puts the token on a line of its own even after
        // output that did not end its line.
        const QString sentinel = QStringLiteral("printf '\\n%s\\n' \"___QUORVANE_DEPS_DONE___\"");
        QTest::addColumn<QList<Dependency>>("selection");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty: two lines") << QList<Dependency>() << QStringList{"set +e", sentinel};
        // The selection starts with tmux but Git is installed first, so installScript() orders the
        // tools by itself. The headings use the display name, not the id.
        QTest::newRow("tmux then git, installed git first")
            << rows({"tmux", "git"})
            << QStringList{"set +e", "echo; echo '=== Installing Git ==='", systemInstall("git"),
                           "echo; echo '=== Installing tmux ==='", systemInstall("tmux"), sentinel};
        Dependency quoted = row(QStringLiteral("odd"));
        // Inside single quotes the shell leaves $(...) and backticks alone, so only the quote
        // needs care: it closes the string, adds \' and opens it again, which turns It's into
        // 'It'\''s'.
        quoted.displayName = QStringLiteral("It's $(touch pwned) `x`");
        QTest::newRow("a quote in the name stays one word")
            << QList<Dependency>{quoted}
            << QStringList{"set +e", "echo; echo '=== Installing It'\\''s $(touch pwned) `x` ==='", "true", sentinel};
    }
    void installScript()
    {
        QFETCH(QList<Dependency>, selection);
        QFETCH(QStringList, lines);
        const QString script = DependencyChecker::installScript(selection);
        // Splitting at real line breaks is enough, since those in the last line are still written
        // as a backslash and an n.
        QCOMPARE(script.split(QLatin1Char('\n')), lines);
        // The last line has 16 characters up to the opening quote, 24 for the token and 2 for its
        // quotes, 42 in all.
        QCOMPARE(lines.last().size(), 42);
    }

    // The script as a shell runs it: failures do not stop it, the names come out as
    // written, and the token ends it on a line of its own.
    void installScriptRuns()
    {
        Dependency failing = row(QStringLiteral("first"));
        failing.displayName = QStringLiteral("It's $(echo no)");
        // A command that always fails. The second heading and its output appear only if the script
        // carries on after it.
        failing.installCommand = QStringLiteral("false");
        Dependency second = row(QStringLiteral("second"));
        second.installCommand = QStringLiteral("echo second ran");
        QProcess bash;
        bash.setWorkingDirectory(TestHome::makeDir(QStringLiteral("script-run")));
        // The script is put between braces with "; }" right behind it, so it may not end in a line
        // break: a line starting with a semicolon is a syntax error. The echo after the group
        // shows that the script did not end the shell itself.
        bash.start(QStringLiteral("/bin/bash"),
                   {QStringLiteral("-c"), QStringLiteral("{ ") + DependencyChecker::installScript({failing, second}) +
                                              QStringLiteral("; }; echo after")});
        QVERIFY(bash.waitForFinished(10000));
        const QString out = QString::fromUtf8(bash.readAllStandardOutput());
        // Each heading brings one empty line before it and the token another. The failing command
        // prints nothing, so the second heading's empty line follows the first heading directly.
        QCOMPARE(out, QStringLiteral("\n=== Installing It's $(echo no) ===\n\n=== Installing second ===\nsecond ran\n\n") +
                          kToken + QStringLiteral("\nafter\n"));
    }

    // The system packages through stand-ins for the package manager, sudo and id: root
    // (often without sudo) runs the package manager itself, anyone else through sudo.
    void systemPackagesInstall_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::addColumn<bool>("hasSudo");
        QTest::addColumn<QStringList>("calls");
        const QStringList direct{"apt-get install -y git", "apt-get install -y tmux"};
        const QStringList throughSudo{"sudo apt-get install -y git", "apt-get install -y git",
                                      "sudo apt-get install -y tmux", "apt-get install -y tmux"};
        // Without sudo in PATH, a script that still tried to use it would never reach apt-get, and
        // the log would lack the expected lines.
        QTest::newRow("root without sudo") << "0" << false << direct;
        QTest::newRow("root with sudo") << "0" << true << direct;
        QTest::newRow("an ordinary user") << "1000" << true << throughSudo;
    }
    void systemPackagesInstall()
    {
        QFETCH(QString, uid);
        QFETCH(bool, hasSudo);
        QFETCH(QStringList, calls);
        const QString bin = TestHome::makeDir(QStringLiteral("pkg-bin-") + QTest::currentDataTag());
        QDir(bin).removeRecursively();
        const QString log = bin + QStringLiteral("/calls.log");
        const QByteArray logWord = "'" + QFile::encodeName(log) + "'";
        FakeTool::write(bin + "/id", "echo " + uid.toLatin1() + "\n");
        FakeTool::write(bin + "/apt-get", "echo \"apt-get $*\" >> " + logWord + "\n");
        if (hasSudo)
            FakeTool::write(bin + "/sudo", "echo \"sudo $*\" >> " + logWord + "\nexec \"$@\"\n");
        QProcess shell;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Only the stand-ins are found: nothing is ever installed on this machine.
        environment.insert(QStringLiteral("PATH"), bin);
        shell.setProcessEnvironment(environment);
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("{ ") + DependencyChecker::installScript(rows({"tmux", "git"}))
                                               + QStringLiteral("; }")});
        QVERIFY(shell.waitForFinished(30000));
        QVERIFY(QString::fromUtf8(shell.readAllStandardOutput()).contains(kToken));
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The log also fixes the order, git before tmux, although the selection names tmux first.
        // Skipping empty parts drops the piece after the last line break.
        QCOMPARE(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), calls);
    }

    void sentinelScanner_data()
    {
        QTest::addColumn<QStringList>("chunks");
        // One expected result per chunk, so both lists of a row must be equally long.
        QTest::addColumn<QList<bool>>("fires");
        QTest::newRow("whole token") << QStringList{"abc\n" + kToken + "\n"} << QList<bool>{true};
        // The token is completed by the second chunk. The third contains it whole once more and
        // must not fire: a scanner reports the token once.
        QTest::newRow("split ten and fourteen")
            << QStringList{"output " + kToken.left(10), kToken.mid(10) + "\n", "again " + kToken}
            << QList<bool>{false, true, false};
        QTest::newRow("one character a chunk")
            << [] {
                   QStringList c;
                   for (const QChar ch : kToken)
                       c << QString(ch);
                   return c;
               }()
            << [] {
                   // Round brackets give 24 entries of false, one per token character; braces
                   // would make a list of two values. Only the last character completes the token.
                   QList<bool> f(24, false);
                   f.last() = true;
                   return f;
               }();
        // The first 23 characters match, then an X stands before the last one. Neither the kept
        // tail nor the new chunk may be taken for the token.
        QTest::newRow("near miss") << QStringList{kToken.left(23), "X" + kToken.mid(23)} << QList<bool>{false, false};
    }
    void sentinelScanner()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QList<bool>, fires);
        SentinelScanner scanner(kToken);
        QList<bool> got;
        for (const QString &chunk : chunks) {
            got << scanner.feed(chunk);
            // 23 is the token length minus one, the longest unfinished match worth keeping. The
            // limit also keeps memory constant however much output passes through.
            QVERIFY(scanner.tail.size() <= 23);
        }
        QCOMPARE(got, fires);
    }

    // A real login shell with its own PATH in a temporary HOME, and stub tools in it:
    // the checker sees what that shell sees, one status per row, in order.
    void checkAllThroughLoginShell_data()
    {
        QTest::addColumn<QStringList>("present");
        QTest::newRow("nothing") << QStringList();
        QTest::newRow("git and codex") << QStringList{"git", "codex"};
        QTest::newRow("everything") << QStringList{"git", "claude", "codex", "grok", "tmux"};
    }
    void checkAllThroughLoginShell()
    {
        QFETCH(QStringList, present);
        // The folder is told apart by the number of tools alone: 0, 2 and 5. A new row with one of
        // these counts would share a folder and could find stubs from the other row.
        const QString bin = TestHome::makeDir(QStringLiteral("dep-bin-") + QString::number(present.size()));
        for (const QString &name : present)
            FakeTool::write(bin + QLatin1Char('/') + name, "exit 0\n");
        // PATH is replaced, not extended, so a git installed on this machine cannot be found. The
        // path is written without quotes, so the folder name must stay free of spaces.
        const QByteArray path = "export PATH=" + QFile::encodeName(bin) + "\n";
        // zsh reads .zprofile and bash reads .bash_profile at login. Writing both makes the test
        // work with either as the login shell.
        QVERIFY(writeText(QDir::homePath() + "/.zprofile", path));
        QVERIFY(writeText(QDir::homePath() + "/.bash_profile", path));
        // Paths found by an earlier row or test would otherwise be answered from the cache,
        // without asking the shell again.
        AgentBinaryResolver::invalidateAllCached();
        // The application's own PATH is kept behind the login shell's (a system profile may
        // set PATH afresh), so it holds only the stubs too.
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin));
        const QList<DependencyStatus> statuses = DependencyChecker::checkAll();
        // Restored at once, before any check that could leave the function early and hand the stub
        // PATH on to later tests.
        qputenv("PATH", oldPath);
        QFile::remove(QDir::homePath() + "/.zprofile");
        QFile::remove(QDir::homePath() + "/.bash_profile");
        // The cache now points at the stubs in the temporary folder, which must not be found by
        // tests that come later.
        AgentBinaryResolver::invalidateAllCached();

        QStringList order, installed;
        for (const DependencyStatus &status : statuses) {
            order << status.dependency.id;
            QCOMPARE(status.installed, status.resolvedPath.has_value());
            if (status.installed) {
                installed << status.dependency.id;
                // The path must be the stub itself, not another copy of the tool. The stubs are
                // named by id, so this also needs each tool's id and binary name to be the same.
                QCOMPARE(*status.resolvedPath, bin + QLatin1Char('/') + status.dependency.binaryName);
            }
        }
        QCOMPARE(order, (QStringList{"git", "claude", "codex", "grok", "tmux"}));
        // The lists can be compared directly because the rows name their tools in catalogue order,
        // which is the order of the statuses.
        QCOMPARE(installed, present);
        // codex can stand for all agents here because each row that has an agent has codex. A row
        // with only claude or grok would need another condition.
        QCOMPARE(DependencyChecker::hasAtLeastOneAgent(statuses), present.contains(QLatin1String("codex")));
    }
};

QRVN_TEST(DependencyCheckerTest)
} // namespace TestFile_DependencyCheckerTest

#include "DependencyCheckerTest.moc"
