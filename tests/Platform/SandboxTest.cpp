#include "Platform/Sandbox.h"
#include "Platform/SandboxScope.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>

#include <unistd.h>
#include <QtTest>

namespace TestFile_SandboxTest {
// bwrap run for real over a small tree: the rules nest with the last match winning.
class SandboxTest : public QObject
{
    Q_OBJECT
private:
    QString m_root;

    static QByteArray readAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    bool tryWrite(const SandboxRules &rules, const QString &path)
    {
        QProcess p;
        p.start(Sandbox::executable(),
                Sandbox::wrap(rules, "/bin/sh", {"-c", "echo x > \"$1\"", "sh", path}));
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }
    bool tryRead(const SandboxRules &rules, const QString &path)
    {
        QProcess p;
        p.start(Sandbox::executable(), Sandbox::wrap(rules, "/bin/cat", {path}));
        return p.waitForFinished(30000) && p.exitCode() == 0 && p.readAllStandardOutput() == "secret\n";
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!Sandbox::isAvailable())
            QSKIP("bwrap cannot create a sandbox here (user namespaces off?)");
        m_root = TestHome::makeDir("sandbox tree 'q'");
        for (const char *dir : {"home/.cache", "home/.ssh", "home/cfg/status", "repo/.git", "repo/wt/x"})
            QVERIFY(QDir().mkpath(m_root + "/" + dir));
        QFile secret(m_root + "/home/.ssh/id");
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret\n");
        secret.close();
        QFile note(m_root + "/home/notes.txt");
        QVERIFY(note.open(QIODevice::WriteOnly));
    }

    void lastMatchWins_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("writable");
        QTest::newRow("home closed") << "home/new" << false;
        QTest::newRow("existing home file closed") << "home/notes.txt" << false;
        QTest::newRow("cache reopened") << "home/.cache/c" << true;
        QTest::newRow("file reopened") << "home/.tool.json" << false; // absent file: not created
        QTest::newRow("config closed again") << "home/cfg/x" << false;
        QTest::newRow("status reopened") << "home/cfg/status/s" << true;
        QTest::newRow("repo closed") << "repo/README" << false;
        QTest::newRow("worktree open") << "repo/wt/x/file" << true;
        QTest::newRow("git database open") << "repo/.git/index.lock" << true;
        QTest::newRow("secrets hidden") << "home/.ssh/new" << false;
    }
    void lastMatchWins()
    {
        QFETCH(QString, path);
        QFETCH(bool, writable);
        using K = SandboxRule::Kind;
        const QString h = m_root + "/home", r = m_root + "/repo";
        const SandboxRules rules{{K::denyWrite, h},          {K::denyWrite, r},
                                 {K::allowWrite, h + "/.cache"}, {K::allowWrite, h + "/cfg"},
                                 {K::allowWriteFile, h + "/.tool.json"}, {K::allowWrite, r + "/wt/x"},
                                 {K::allowWrite, r + "/.git"}, {K::denyWrite, h + "/cfg"},
                                 {K::allowWrite, h + "/cfg/status"}, {K::denyAccess, h + "/.ssh"}};
        QCOMPARE(tryWrite(rules, m_root + "/" + path), writable);
    }

    // A hidden folder or a single hidden file reads as nothing inside and cannot be
    // replaced; the owner's copy stays.
    void secretsCannotBeRead_data()
    {
        QTest::addColumn<QString>("hidden");
        QTest::newRow("folder") << "home/.ssh";
        QTest::newRow("file") << "home/.ssh/id";
    }
    void secretsCannotBeRead()
    {
        QFETCH(QString, hidden);
        const QString id = m_root + "/home/.ssh/id";
        const SandboxRules rules{{SandboxRule::Kind::denyAccess, m_root + "/" + hidden}};
        QVERIFY(tryRead({}, id));
        QVERIFY(!tryRead(rules, id));
        QVERIFY(!tryWrite(rules, id));
        QProcess replace;
        replace.start(Sandbox::executable(),
                      Sandbox::wrap(rules, "/bin/sh", {"-c", "echo x > \"$1.new\" && mv \"$1.new\" \"$1\"", "sh", id}));
        QVERIFY(replace.waitForFinished(30000));
        QCOMPARE(readAll(id), QByteArray("secret\n")); // hidden inside, untouched outside
    }

    // The child runs in a process tree of its own: an owner's process can be neither
    // seen nor signalled.
    void processTreeOfItsOwn()
    {
        QProcess owner;
        owner.start("sleep", {"300"});
        QVERIFY(owner.waitForStarted(5000));
        const QString pid = QString::number(owner.processId());
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(Sandbox::executable(),
                Sandbox::wrap({}, "/bin/sh",
                              {"-c", "! kill -0 \"$1\" && ! test -e /proc/\"$1\" "
                                     "&& test \"$(ls /proc | grep -c '^[0-9]')\" -lt 20",
                               "sh", pid}));
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        QCOMPARE(owner.state(), QProcess::Running);
        owner.kill();
        owner.waitForFinished(5000);
    }

    // The owner's folder seen through a layer: the child reads it and writes where it
    // likes, the owner's copy never changes, and a folder bound through it stays real.
    void copyOnWriteKeepsTheOwnersCopy()
    {
        const QString owner = m_root + "/cow-home", layer = m_root + "/cow-layer";
        QVERIFY(QDir().mkpath(owner + "/work") && QDir().mkpath(owner + "/.config"));
        QFile profile(owner + "/.profile");
        QVERIFY(profile.open(QIODevice::WriteOnly));
        profile.write("owner\n");
        profile.close();
        if (!Sandbox::copyOnWriteAvailable(owner, layer))
            QSKIP("the kernel refuses an overlay mount here");
        for (const QString &folder : Sandbox::layerFolders(layer))
            QVERIFY(QDir().mkpath(folder));
        using K = SandboxRule::Kind;
        const SandboxRules rules{{K::copyOnWrite, owner, layer}, {K::allowWrite, owner + "/work"}};
        const SandboxCommand command = Sandbox::command(
            rules, "/bin/sh",
            {"-c", "echo child >> \"$1/.profile\" && grep -q owner \"$1/.profile\" && mkdir -p \"$1/.config/x\" "
                   "&& echo kept > \"$1/work/out\" && test \"$(id -u)\" = \"$2\"",
             "sh", owner, QString::number(::getuid())});
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(command.program, command.arguments);
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());
        QCOMPARE(readAll(owner + "/.profile"), QByteArray("owner\n"));
        QVERIFY(!QFileInfo::exists(owner + "/.config/x"));
        QCOMPARE(readAll(owner + "/work/out"), QByteArray("kept\n"));
        QCOMPARE(readAll(layer + "/upper/.profile"), QByteArray("owner\nchild\n"));

        // The layer goes, its overlay work folder (no permissions at all) included.
        QVERIFY(Sandbox::removeTree(layer));
        QVERIFY(!QFileInfo::exists(layer));
    }

    // A layer's folders keep whatever modes the child gave them; they go all the same,
    // and a link in them is removed, not followed.
    void removeTreeOpensLockedFolders()
    {
        const QString tree = m_root + "/locked";
        QVERIFY(QDir().mkpath(tree + "/a/b"));
        QFile keep(m_root + "/outside");
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.close();
        QVERIFY(QFile::link(m_root + "/outside", tree + "/a/b/link"));
        QVERIFY(QFile::link(m_root, tree + "/a/dirlink"));
        QVERIFY(QFile::setPermissions(tree + "/a/b", QFileDevice::Permissions()));
        QVERIFY(QFile::setPermissions(tree + "/a", QFileDevice::ReadOwner));
        QVERIFY(Sandbox::removeTree(tree));
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(QFileInfo::exists(m_root + "/outside"));
        QVERIFY(Sandbox::removeTree(tree)); // already gone: no error
    }

    void relativeAndEmptyPathsAreIgnored()
    {
        const QStringList args = Sandbox::arguments({{SandboxRule::Kind::denyWrite, "relative"},
                                                     {SandboxRule::Kind::denyWrite, ""}});
        // The same as no rules at all: the tree, the devices (which this machine's /dev
        // decides), /proc and the scoping program.
        QCOMPARE(args, Sandbox::arguments({}));
        QCOMPARE(args.mid(0, 5), (QStringList{"--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/"}));
        QVERIFY(!args.contains("relative") && !args.contains(QString()));
        QStringList tail{"--proc", "/proc"};
        for (const QString &file : SandboxScope::files())
            tail << "--ro-bind" << file << file;
        tail << "--";
        QCOMPARE(args.mid(args.size() - tail.size()), tail);
    }

    // Abstract unix sockets belong to the network namespace the child shares: one the
    // owner listens on answers a child that knows its name unless the child is scoped,
    // while the child's own keep working between its processes.
    void abstractSocketsMadeOutsideAreClosed_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("connects");
        const QString connect = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect('\\0'+sys.argv[1])\n";
        QTest::newRow("the owner's") << connect << false;
        QTest::newRow("its own") << "import socket,sys,os\nl=socket.socket(socket.AF_UNIX)\nl.bind('\\0'+sys.argv[1]+'-own')\n"
                                    "l.listen()\n" + connect.section("\n", 1).replace("sys.argv[1]", "sys.argv[1]+'-own'")
                                 << true;
    }
    void abstractSocketsMadeOutsideAreClosed()
    {
        QFETCH(QString, script);
        QFETCH(bool, connects);
        if (!SandboxScope::available())
            QSKIP("the kernel has no Landlock scope (Linux 6.12)");
        const QString name = "qrvn-sandbox-test-" + QString::number(::getpid());
        QProcess owner;
        owner.start("python3", {"-c", "import socket,sys,time\nl=socket.socket(socket.AF_UNIX)\nl.bind('\\0'+sys.argv[1])\n"
                                      "l.listen()\nprint('up',flush=True)\ntime.sleep(60)\n",
                                name});
        QVERIFY(owner.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(owner.canReadLine(), 10000);
        // The test's own file is hidden: the scope's program is bound back in.
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(Sandbox::executable(),
                Sandbox::wrap({{SandboxRule::Kind::denyAccess, QCoreApplication::applicationDirPath()}}, "/usr/bin/python3",
                              {"-c", script, name}));
        QVERIFY(p.waitForFinished(30000));
        owner.kill();
        owner.waitForFinished(5000);
        QVERIFY2((p.exitCode() == 0) == connects, p.readAll().constData());
    }
};

QRVN_TEST(SandboxTest)
} // namespace TestFile_SandboxTest

#include "SandboxTest.moc"
