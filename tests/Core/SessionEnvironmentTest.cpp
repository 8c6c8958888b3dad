/*
 * Checks the environment handed to a shell started in a tab. childEnvironment builds a new map
 * from the parent's variables and the shell path: it lets listed keys through, sets some itself
 * and fills in missing ones. sessionEnvironment also adds the variables that tell a session its
 * ID, agent, role and worktree. The parent is passed in as a map, so the tests need not change the
 * environment of their own process.
 */
#include "SessionEnvironment.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionEnvironmentTest {
using Env = SessionEnvironment::Environment;

class SessionEnvironmentTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pathGetsTheToolFoldersInFront_data()
    {
        // A tool folder goes in front only if the parent's PATH lacks it; one already there keeps
        // its place. In the first row linuxbrew's bin therefore stays last while the other two are
        // added ahead.
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one present") << "/usr/bin:/home/linuxbrew/.linuxbrew/bin"
                                     << "/home/linuxbrew/.linuxbrew/sbin:/usr/local/bin:/usr/bin:/home/linuxbrew/.linuxbrew/bin";
        // To a shell, an empty part of PATH means the current folder, so keeping one would let
        // programs be picked up from wherever the tab happens to be.
        QTest::newRow("empty parts dropped") << "::/bin:" << "/home/linuxbrew/.linuxbrew/bin:/home/linuxbrew/.linuxbrew/sbin:/usr/local/bin:/bin";
        QTest::newRow("none") << "" << "/home/linuxbrew/.linuxbrew/bin:/home/linuxbrew/.linuxbrew/sbin:/usr/local/bin";
    }
    void pathGetsTheToolFoldersInFront()
    {
        QFETCH(QString, parent);
        QFETCH(QString, expected);
        const Env env = SessionEnvironment::childEnvironment({{"PATH", parent}}, "/bin/zsh");
        QCOMPARE(env.value("PATH"), expected);
    }

    // A fresh environment: only the listed keys of the parent pass; the rest is ours.
    void freshEnvironment()
    {
        // SECRET_TOKEN and QT_QPA_PLATFORM stand for everything not on the list, and TERM for a
        // key that is replaced whatever the parent has.
        const Env parent{{"PATH", "/bin"}, {"HOME", "/h"}, {"USER", "u"}, {"LOGNAME", "l"},
                         {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}, {"TZ", "UTC"}, {"DISPLAY", ":0"},
                         {"SSH_AUTH_SOCK", "/run/ssh"}, {"XDG_RUNTIME_DIR", "/run/user/1"},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}, {"WAYLAND_DISPLAY", "wayland-0"},
                         {"XAUTHORITY", "/h/.Xauthority"}, {"SECRET_TOKEN", "s"}, {"QT_QPA_PLATFORM", "x"},
                         {"TERM", "dumb"}};
        const Env env = SessionEnvironment::childEnvironment(parent, "/usr/bin/zsh");
        const Env expected{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"LANG", "de_DE.UTF-8"},
                           {"PATH", "/home/linuxbrew/.linuxbrew/bin:/home/linuxbrew/.linuxbrew/sbin:/usr/local/bin:/bin"},
                           {"SHELL", "/usr/bin/zsh"}, {"HOME", "/h"}, {"USER", "u"}, {"LOGNAME", "l"},
                           {"LC_ALL", "C"}, {"TZ", "UTC"}, {"DISPLAY", ":0"}, {"SSH_AUTH_SOCK", "/run/ssh"},
                           {"XDG_RUNTIME_DIR", "/run/user/1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"},
                           {"WAYLAND_DISPLAY", "wayland-0"}, {"XAUTHORITY", "/h/.Xauthority"}};
        // The whole map is compared, so a key that slips through fails the test just as a missing
        // one does. A newly passed key has to be added to both maps.
        QCOMPARE(env, expected);
    }

    // The Codex home the application reads (CODEX_HOME, else ~/.codex) is the one the
    // tab's Codex is handed, absolute: the tab starts in another folder.
    void codexHomeFollowsTheApplication_data()
    {
        QTest::addColumn<QString>("parent"); // "-": not set
        QTest::addColumn<QString>("child");  // "-": not passed
        QTest::newRow("not set") << "-" << "-";
        // Set but empty counts as not set, which is why the rows need "-" as a separate mark for a
        // variable that is absent.
        QTest::newRow("set but empty") << "" << "-";
        QTest::newRow("moved, with a space") << "/srv/codex home" << "/srv/codex home";
        // A relative path is resolved against the folder of the running process, so the expected
        // value is built from currentPath() at run time.
        QTest::newRow("relative to the application's folder")
            << "state/codex" << QDir::currentPath() + QStringLiteral("/state/codex");
    }
    void codexHomeFollowsTheApplication()
    {
        QFETCH(QString, parent);
        QFETCH(QString, child);
        Env parentEnv{{"PATH", "/bin"}, {"HOME", "/h"}};
        if (parent != QLatin1String("-"))
            parentEnv.insert("CODEX_HOME", parent);
        const Env env = SessionEnvironment::childEnvironment(parentEnv, "/bin/sh");
        // Presence is checked on its own because value() returns an empty string for a missing key
        // as well as for an empty one.
        QCOMPARE(env.contains("CODEX_HOME"), child != QLatin1String("-"));
        if (child != QLatin1String("-"))
            QCOMPARE(env.value("CODEX_HOME"), child);
    }

    void fallbacksWhenTheParentLacksIdentity()
    {
        const Env env = SessionEnvironment::childEnvironment({}, "/bin/bash");
        QCOMPARE(env.value("LANG"), QString("en_US.UTF-8"));
        // HOME and USER depend on the account running the test, so they only have to be filled in;
        // LOGNAME must then agree with USER.
        QVERIFY(!env.value("HOME").isEmpty());
        QVERIFY(!env.value("USER").isEmpty());
        QCOMPARE(env.value("USER"), env.value("LOGNAME"));
        // No temporary folder is made up when the parent has none, unlike the language and the
        // identity above.
        QVERIFY(!env.contains("TMPDIR"));
    }

    void sessionVariablesByRole_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("worktree");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::newRow("plain in project") << int(SessionRole::plain) << false << QStringList{}
                                          << QStringList{"QRVN_WORKTREE", "QRVN_ORCHESTRATOR", "QRVN_DUTY"};
        QTest::newRow("duty") << int(SessionRole::duty) << false << QStringList{"QRVN_DUTY"}
                              << QStringList{"QRVN_ORCHESTRATOR"};
        // Role and worktree are independent of each other, so one session can carry the variables
        // of both.
        QTest::newRow("crown in worktree") << int(SessionRole::orchestrator) << true
                                           << QStringList{"QRVN_ORCHESTRATOR", "QRVN_WORKTREE"}
                                           << QStringList{"QRVN_DUTY"};
    }
    void sessionVariablesByRole()
    {
        QFETCH(int, role);
        QFETCH(bool, worktree);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QUuid id = QUuid::createUuid();
        // The worktree path contains a space to show that it is passed on as it is, without
        // quoting or splitting.
        const Env env = SessionEnvironment::sessionEnvironment(
            {}, "/bin/sh", id, "Yaga", "claude", worktree ? std::optional<QString>("/w t") : std::nullopt,
            SessionRole(role));
        // QUuid writes lower case, so the expected ID is put into upper case and has no braces;
        // code that compares session IDs as text depends on this form.
        QCOMPARE(env.value("QRVN_SESSION_ID"), id.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(env.value("QRVN_AGENT_NAME"), QString("Yaga"));
        QCOMPARE(env.value("QRVN_AGENT"), QString("claude"));
        // Only presence is checked for the role variables, and the key is given as the message so
        // a failure names it.
        for (const QString &key : present)
            QVERIFY2(env.contains(key), qPrintable(key));
        for (const QString &key : absent)
            QVERIFY2(!env.contains(key), qPrintable(key));
        if (worktree)
            QCOMPARE(env.value("QRVN_WORKTREE"), QString("/w t"));
    }
};

QRVN_TEST(SessionEnvironmentTest)
} // namespace TestFile_SessionEnvironmentTest

#include "SessionEnvironmentTest.moc"
