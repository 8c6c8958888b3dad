/*
 * Checks the text of ssh command lines and the shell words inside them without connecting to any
 * machine. Data rows pass paths through the quoting functions, and a real /bin/sh then evaluates
 * each resulting word, so both its exact spelling and its meaning to a shell are held fixed.
 * Entries from one small helper go to the line builders: some with addresses that must be refused,
 * one with a full address whose argument order is compared as a whole. The tests share no state.
 */
#include "TestHome.h"
#include "TestRegistry.h"

#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostProbe.h"
#include "Remote/RemoteSessionSpec.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_RemoteCommandTest {
namespace {
// The id and port are the same kind of valid value for each caller, so in the refusal rows only
// the host or the user can be at fault. lineOrder expects the port back as "-p", "2200".
RemoteHost entry(const QString &host, const QString &user = QString())
{
    RemoteHost h;
    h.id = QUuid::createUuid();
    h.host = host;
    h.user = user;
    h.port = 2200;
    return h;
}

// What /bin/sh makes of one word.
QString shellSees(const QString &word)
{
    QProcess sh;
    // HOME is set inside the script, so "$HOME" gives /h whichever account runs the test. The word
    // is appended bare, so its own quotes must hold it together: unquoted, a b would reach printf
    // as two arguments and print as ab.
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("HOME=/h; printf '%s' ") + word});
    sh.waitForFinished(10000);
    return QString::fromUtf8(sh.readAllStandardOutput());
}
}

// The one builder of ssh lines and the quoting of what the remote shell reads.
class RemoteCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void words_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("seen");
        QTest::newRow("empty") << "" << "\"$HOME\"" << "/h";
        QTest::newRow("blanks") << "   " << "\"$HOME\"" << "/h";
        QTest::newRow("tilde") << "~" << "\"$HOME\"" << "/h";
        QTest::newRow("tilde slash") << "~/" << "\"$HOME\"" << "/h";
        // Only "$HOME" stays open to expansion; the rest sits in single quotes right beside it,
        // and the shell joins the two into one word, /h/a b.
        QTest::newRow("space under home") << "~/a b" << "\"$HOME\"/'a b'" << "/h/a b";
        // Single quotes cannot hold a single quote, so the word closes them, adds \' and opens
        // them again.
        QTest::newRow("quote under home") << "~/code/it's" << "\"$HOME\"/'code/it'\\''s'" << "/h/code/it's";
        QTest::newRow("absolute") << "/tmp" << "'/tmp'" << "/tmp";
        QTest::newRow("relative") << "x" << "'x'" << "x";
        QTest::newRow("another user's home stays literal") << "~bob/x" << "'~bob/x'" << "~bob/x";
        QTest::newRow("expansion stays literal") << "/$(touch x)`y`" << "'/$(touch x)`y`'" << "/$(touch x)`y`";
    }
    void words()
    {
        QFETCH(QString, path);
        QFETCH(QString, word);
        QFETCH(QString, seen);
        QCOMPARE(RemoteCommand::directoryWord(path), word);
        QCOMPARE(shellSees(word), seen);
    }

    void quoting()
    {
        QCOMPARE(RemoteCommand::quote(QString()), QStringLiteral("''"));
        QCOMPARE(RemoteCommand::quote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
        // The folder and the fixed tail are quoted apart; with nothing between the two quoted
        // pieces the shell reads them as one path.
        QCOMPARE(RemoteCommand::hostExecutableWord(QStringLiteral("~/.local/share/Q")),
                 QStringLiteral("\"$HOME\"/'.local/share/Q''/current/quorvane'"));
        QCOMPARE(shellSees(RemoteCommand::hostExecutableWord(QStringLiteral("/opt/it's"))),
                 QStringLiteral("/opt/it's/current/quorvane"));
    }

    // Every caller's line is refused for an entry that fails validation, so no address
    // that ssh would read as an option ever reaches it.
    void refusesInvalidEntries_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("user");
        QTest::newRow("option as host") << "-oProxyCommand=sh" << "";
        QTest::newRow("option as user") << "mini" << "-oProxyCommand=sh";
        QTest::newRow("option as user after a blank") << "mini" << " -oProxyCommand=sh";
        QTest::newRow("empty host") << "" << "";
        QTest::newRow("space in host") << "mini x" << "";
    }
    void refusesInvalidEntries()
    {
        QFETCH(QString, host);
        QFETCH(QString, user);
        const RemoteHost h = entry(host, user);
        const RemoteCommand::SshLine line = RemoteCommand::sshLine(h, {}, QStringLiteral("true"), QStringLiteral("/h"));
        QVERIFY(!line.ok());
        // The refusal is the entry's own validation text, and the argument list stays empty beside
        // it.
        QCOMPARE(line.refusal, *h.validationError());
        QVERIFY(line.arguments.isEmpty());
        QVERIFY(!RemoteCommand::killSSHArguments(h, QStringLiteral("quorvane-x"), QStringLiteral("/h")));
        const RemoteCommand::SshLine tab = RemoteCommand::remoteTabSSHArguments(
            h, RemoteSessionSpec{h.id, "h", "~", "claude", "claude", "quorvane-x"}, QStringLiteral("/h"));
        QCOMPARE(tab.refusal, *h.validationError());
        QVERIFY(tab.arguments.isEmpty());
        QString refusal;
        QVERIFY(!RemoteHostProbe::sshArguments(h, QStringLiteral("/h"), &refusal));
        QCOMPARE(refusal, *h.validationError());
    }

    void lineOrder()
    {
        RemoteHost h = entry(QStringLiteral("mini"), QStringLiteral("dev"));
        // The "~" is resolved on this side against the home folder passed to sshLine, here /h,
        // which gives /h/.ssh/k in the expected list.
        h.identityFile = QStringLiteral("~/.ssh/k");
        const RemoteCommand::SshLine line =
            RemoteCommand::sshLine(h, {QStringLiteral("-o"), QStringLiteral("BatchMode=yes")}, QStringLiteral("cmd"),
                                   QStringLiteral("/h"));
        QVERIFY(line.ok());
        // The test process has a private runtime folder, so connections are shared.
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/quorvane");
        // Order counts because ssh keeps the first value it gets for an option, and the command
        // line comes before the configuration file. The caller's options therefore stand first,
        // and RemoteCommand=none and PermitLocalCommand=no win over a host block.
        QCOMPARE(line.arguments,
                 QStringList({"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "RemoteCommand=none", "-o",
                              "PermitLocalCommand=no", "-o", "ControlMaster=auto", "-o",
                              "ControlPath=" + runtime + "/ssh-%C", "-o", "ControlPersist=60", "-o",
                              "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3", "-p", "2200", "-i",
                              "/h/.ssh/k", "-o", "IdentitiesOnly=yes", "dev@mini", "--", "cmd"}));
        const QStringList kill = *RemoteCommand::killSSHArguments(h, QStringLiteral("quorvane-abc"), QStringLiteral("/h"));
        QCOMPARE(kill.first(4), QStringList({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8"}));
        // Two shells read this. The remote one strips the outer quotes and turns each '\'' into a
        // quote, so the login shell runs tmux kill-session -t '=quorvane-abc'. The "=" makes tmux
        // match the whole name instead of a prefix.
        QCOMPARE(kill.last(), QStringLiteral("exec \"${SHELL:-/bin/zsh}\" -lc 'tmux kill-session -t '\\''=quorvane-abc'\\'''"));
    }
};

QRVN_TEST(RemoteCommandTest)
} // namespace TestFile_RemoteCommandTest

#include "RemoteCommandTest.moc"
