/*
 * Checks that the shell line built by InstallCommand::fetchAndRun runs a downloaded script
 * completely or not at all. One certificate and key, made before the first test, serve every row.
 * Each row starts its own server, learns the port from its output, runs the line and then looks at
 * the exit code, two marker files and the temporary folder.
 */
#include "Agent/Providers/InstallCommand.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QProcess>
#include <QtTest>

namespace TestFile_InstallCommandTest {
using namespace AgentFixtures;

// The install line runs with real curl against a loopback HTTPS server of our own that
// sends the whole script, cuts it in the middle, or fails.
class InstallCommandTest : public QObject
{
    Q_OBJECT
private:
    QString m_cert;
    QString m_key;

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the download rows too, since they have no certificate
        // without openssl.
        if (QStandardPaths::findExecutable("curl").isEmpty() || QStandardPaths::findExecutable("openssl").isEmpty())
            QSKIP("curl and openssl are needed for the install download tests");
        const QString dir = TestHome::makeDir("install-tls");
        m_cert = dir + "/cert.pem";
        m_key = dir + "/key.pem";
        // The URL names the server by address, so the certificate needs that IP as a
        // subjectAltName for curl to accept it. With -nodes the key has no passphrase to ask for.
        const Run made = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                         "-keyout", m_key, "-out", m_cert});
        QVERIFY2(made.exitCode == 0, made.err.constData());
    }

    void download_data()
    {
        QTest::addColumn<QString>("interpreter");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("runs");
        for (const QString interpreter : {"sh", "bash"}) {
            QTest::addRow("%s: whole script runs", qPrintable(interpreter)) << interpreter << "whole" << true;
            QTest::addRow("%s: cut reply runs nothing", qPrintable(interpreter)) << interpreter << "cut" << false;
            QTest::addRow("%s: server error runs nothing", qPrintable(interpreter)) << interpreter << "error" << false;
        }
    }
    void download()
    {
        QFETCH(QString, interpreter);
        QFETCH(QString, mode);
        QFETCH(bool, runs);
        const QString dir = TestHome::makeDir("install-run");
        // A temporary folder of its own lets the last check see whatever the install line leaves
        // behind.
        const QString tmp = dir + "/tmp";
        QVERIFY(QDir().mkpath(tmp));
        // The first line is whole in either half; a padded tail makes the cut land later.
        writeFile(dir + "/install.sh", "touch \"$MARKER_FIRST\"\n# " + QByteArray(4000, 'x')
                                           + "\ntouch \"$MARKER_LAST\"\n");

        QProcess server;
        server.start("python3", {QStringLiteral(QRVN_TEST_FIXTURES "/cut-https-server.py"), m_cert, m_key,
                                 dir + "/install.sh", mode});
        // The port is not passed to the server but comes back as its first line of output, so the
        // URL can be built only after this wait.
        QVERIFY(server.waitForReadyRead(30000));
        const QString port = QString::fromLatin1(server.readLine().trimmed());
        QVERIFY(!port.isEmpty());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The certificate is self-signed, so it serves as its own CA: curl verifies the server
        // against this very file.
        env.insert("CURL_CA_BUNDLE", m_cert);
        env.insert("TMPDIR", tmp);
        env.insert("MARKER_FIRST", dir + "/first-ran");
        env.insert("MARKER_LAST", dir + "/last-ran");
        const QString line = InstallCommand::fetchAndRun("https://127.0.0.1:" + port + "/install.sh", interpreter);
        const Run done = run("/bin/sh", {"-c", line}, {}, env);
        server.kill();
        server.waitForFinished(10000);

        QCOMPARE(done.exitCode == 0, runs);
        // The first marker is the telling one in "cut" mode: a script fed to the interpreter as it
        // arrives would have created it before the connection broke.
        QCOMPARE(QFile::exists(dir + "/first-ran"), runs);
        QCOMPARE(QFile::exists(dir + "/last-ran"), runs);
        // Hidden entries count too, and the folder must be empty after failed downloads as well as
        // good ones.
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{});
    }
};

QRVN_TEST(InstallCommandTest)
} // namespace TestFile_InstallCommandTest

#include "InstallCommandTest.moc"
