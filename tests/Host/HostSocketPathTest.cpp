#include "GitRepoFixture.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostSocketPath.h"
#include "ProductIdentity.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_HostSocketPathTest {
// Where a client looks for the host: exactly where the server binds, by the same rule, and
// nowhere else; only a private folder of this user counts, so nobody else can stand in
// for the host's folder.
class HostSocketPathTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sameFolderAsTheServer_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("inXdg");
        QTest::newRow("private folder") << "0700" << true;
        QTest::newRow("open to others") << "0755" << false;
        QTest::newRow("group may enter") << "0710" << false;
        QTest::newRow("link to a private folder") << "link" << false;
        QTest::newRow("missing, then made by the server") << "none" << true;
    }
    void sameFolderAsTheServer()
    {
        QFETCH(QString, setup);
        QFETCH(bool, inXdg);
        const QString xdg = TestHome::makeDir("xdg");
        ::chmod(QFile::encodeName(xdg).constData(), 0700);
        const QString folder = xdg + "/quorvane";
        if (setup == "link") {
            const QString real = TestHome::makeDir("xdg-real");
            ::chmod(QFile::encodeName(real).constData(), 0700);
            QVERIFY(QFile::link(real, folder));
        } else if (setup != "none") {
            QVERIFY(QDir().mkpath(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(setup.toUInt(nullptr, 8))), 0);
        }
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(xdg));
        const std::optional<QString> before = HostSocketPath::clientPath();
        const std::optional<QString> server = HostSocketPath::serverPath();
        const std::optional<QString> client = HostSocketPath::clientPath();
        const QString expected = HostSocketPath::expectedPath();
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY(server);
        QCOMPARE(client, server);
        QCOMPARE(expected, *server);
        QCOMPARE(server->startsWith(folder + "/"), inXdg);
        // Before the server made its folder there is nothing to look at, and nothing else
        // is looked at instead.
        if (setup == "none")
            QVERIFY(!before);
    }

    // A relative XDG_RUNTIME_DIR would put the socket where a client started from another
    // folder (over ssh, from the home) never looks: server and client take the fallback.
    void relativeRuntimeFolderIsIgnored()
    {
        const QString base = TestHome::makeDir("xdg-relative");
        QVERIFY(QDir(base).mkdir("run"));
        ::chmod(QFile::encodeName(base + "/run").constData(), 0700);
        const QString oldCwd = QDir::currentPath();
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        QVERIFY(QDir::setCurrent(base));
        qputenv("XDG_RUNTIME_DIR", "run");
        const std::optional<QString> server = HostSocketPath::serverPath();
        const QString expected = HostSocketPath::expectedPath();
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY(QDir::setCurrent(oldCwd));
        QVERIFY(server);
        QVERIFY2(server->startsWith('/'), qPrintable(*server));
        QCOMPARE(expected, *server);
        QVERIFY(!QFileInfo::exists(base + "/run/quorvane"));
    }

    // With the host down, a listener of this very user in each folder that clients once
    // searched ($XDG_RUNTIME_DIR/quorvane, /run/user/<uid>/quorvane, /tmp/quorvane-<uid>)
    // hears nothing secret from host-stop or host-attach: only the folder the rule names
    // is asked at all, and it gets a nonce and nothing more, since it cannot prove that it
    // knows the token. Run as a user of its own, so the folders are that user's.
    void oldSearchListHearsNothingSecret_data()
    {
        QTest::addColumn<bool>("withXdg");
        QTest::addColumn<int>("asked"); // the index of the one folder asked
        QTest::newRow("XDG_RUNTIME_DIR set") << true << 0;
        QTest::newRow("XDG_RUNTIME_DIR unset") << false << 2;
    }
    void oldSearchListHearsNothingSecret()
    {
        QFETCH(bool, withXdg);
        QFETCH(int, asked);
        if (::geteuid() != 0)
            QSKIP("needs root to act as a user of its own");
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("no setpriv");
        const uid_t uid = 61097;
        // Outside the private test home, which that user could not enter.
        QTemporaryDir base(QDir::tempPath() + "/qrvn-oldlist-XXXXXX");
        QVERIFY(base.isValid());
        ::chmod(QFile::encodeName(base.path()).constData(), 0711);
        const QString home = base.path() + "/home";
        const QString xdg = home + "/xdg";
        const QString config = home + "/.config/" + ProductIdentity::current().configDirName;
        const QString logs = home + "/logs";
        const QStringList folders{xdg + "/quorvane", QStringLiteral("/run/user/%1/quorvane").arg(uid),
                                  QStringLiteral("/tmp/quorvane-%1").arg(uid)};
        const auto own = [uid](const QString &path, mode_t mode) {
            QDir().mkpath(path);
            return ::chown(QFile::encodeName(path).constData(), uid, uid) == 0
                   && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
        };
        QVERIFY(own(home, 0700) && own(xdg, 0700) && own(logs, 0700));
        QVERIFY(own(home + "/.config", 0700) && own(config, 0700));
        QVERIFY(own(QStringLiteral("/run/user/%1").arg(uid), 0700));
        for (const QString &folder : folders)
            QVERIFY(own(folder, 0700));
        const QByteArray token(64, 'e');
        GitRepoFixture::writeFile(config + "/host-token", token);
        QVERIFY(::chown(QFile::encodeName(config + "/host-token").constData(), uid, uid) == 0);
        ::chmod(QFile::encodeName(config + "/host-token").constData(), 0600);

        const QStringList asUser{"--reuid", QString::number(uid), "--regid", QString::number(uid), "--clear-groups"};
        QProcessEnvironment env;
        env.insert("HOME", home);
        env.insert("PATH", "/usr/bin:/bin");
        if (withXdg)
            env.insert("XDG_RUNTIME_DIR", xdg);
        QProcess listener;
        listener.setProcessEnvironment(env);
        QStringList sockets;
        for (const QString &folder : folders)
            sockets << folder + "/host.sock";
        listener.start("setpriv", asUser + QStringList{"python3", QStringLiteral(QRVN_TEST_FIXTURES) + "/fake-host-listener.py", logs} + sockets);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(logs + "/ready"), 10000);

        QProcess stop;
        stop.setProcessEnvironment(env);
        stop.start("setpriv", asUser + QStringList{QStringLiteral(QRVN_APP_EXECUTABLE), "host-stop"});
        QVERIFY(stop.waitForFinished(30000));
        QProcess attach;
        attach.setProcessEnvironment(env);
        attach.start("setpriv", asUser + QStringList{QStringLiteral(QRVN_APP_EXECUTABLE), "host-attach"});
        attach.write(R"({"client":"remote","id":1,"op":"hello","protocol":1})" "\n");
        attach.closeWriteChannel();
        QVERIFY(attach.waitForFinished(30000));
        const QByteArray attachOut = attach.readAllStandardOutput();
        listener.kill();
        listener.waitForFinished(5000);
        for (const QString &folder : folders)
            QFile::remove(folder + "/host.sock");
        QDir(QStringLiteral("/run/user/%1").arg(uid)).removeRecursively();
        QDir(folders.at(2)).removeRecursively();

        QCOMPARE(stop.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(stop.readAllStandardError()),
                 QString("the socket's owner did not prove it is this user's host\n"));
        QVERIFY2(attachOut.contains("did not prove"), attachOut.constData());
        for (int i = 0; i < folders.size(); ++i) {
            const QByteArray heard = GitRepoFixture::readFile(logs + QStringLiteral("/%1.log").arg(i));
            QVERIFY(!heard.contains(token));
            if (i != asked) {
                QVERIFY2(heard.isEmpty(), heard.constData());
                continue;
            }
            // Two openings (host-stop's, host-attach's), each a nonce alone.
            const QList<QByteArray> lines = heard.trimmed().split('\n');
            QCOMPARE(lines.size(), 2);
            for (const QByteArray &line : lines) {
                const QJsonObject opening = QJsonDocument::fromJson(line).object();
                QCOMPARE(opening.keys(), QStringList({"nonce", "op"}));
            }
        }
    }

    // Without XDG_RUNTIME_DIR, another user who made /tmp/quorvane-<uid> first cannot keep
    // host mode down: the host binds in the home's fallback folder, and host-stop finds it
    // there by the same rule. Run as a user of its own.
    void fallbackTakenByAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as two users");
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("no setpriv");
        const uid_t uid = 61098;
        QTemporaryDir base(QDir::tempPath() + "/qrvn-taken-XXXXXX");
        QVERIFY(base.isValid());
        ::chmod(QFile::encodeName(base.path()).constData(), 0711);
        const QString home = base.path() + "/home";
        QDir().mkpath(home);
        QVERIFY(::chown(QFile::encodeName(home).constData(), uid, uid) == 0);
        ::chmod(QFile::encodeName(home).constData(), 0700);
        // Someone else's folder where the fallback would be.
        const QByteArray taken = QFile::encodeName(QStringLiteral("/tmp/quorvane-%1").arg(uid));
        QDir(QString::fromUtf8(taken)).removeRecursively();
        QCOMPARE(::mkdir(taken.constData(), 0755), 0);

        const QStringList asUser{"--reuid", QString::number(uid), "--regid", QString::number(uid), "--clear-groups"};
        QProcessEnvironment env;
        env.insert("HOME", home);
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home + "/no-system-bus");
        QProcess host;
        host.setProcessEnvironment(env);
        host.setProcessChannelMode(QProcess::MergedChannels);
        host.start("setpriv", asUser + QStringList{QStringLiteral(QRVN_APP_EXECUTABLE), "host"});
        const QString socket = home + "/.cache/quorvane-run/host.sock";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket) || host.state() == QProcess::NotRunning, 20000);
        const QByteArray hostLog = host.readAll();
        QVERIFY2(QFile::exists(socket), hostLog.constData());
        QProcess stop;
        stop.setProcessEnvironment(env);
        stop.start("setpriv", asUser + QStringList{QStringLiteral(QRVN_APP_EXECUTABLE), "host-stop"});
        QVERIFY(stop.waitForFinished(30000));
        const QByteArray stopErr = stop.readAllStandardError();
        QVERIFY(host.waitForFinished(30000) || (host.kill(), false));
        QDir(QString::fromUtf8(taken)).removeRecursively();
        QVERIFY2(stop.exitCode() == 0, stopErr.constData());
        QCOMPARE(host.exitCode(), 75);
    }
};

QRVN_TEST(HostSocketPathTest)
} // namespace TestFile_HostSocketPathTest

#include "HostSocketPathTest.moc"
