/*
 * Exercises the loading, creation and permissions of an orchestration token file against real
 * files in test folders. The main test is table driven: each row puts something at the token path,
 * then loads with a fixed token maker, so a kept token and a replaced one can be told apart. The
 * other tests cover the random token format, the narrowing of the enclosing folder and a path that
 * cannot be written.
 */
#include "Orchestration/OrchestrationToken.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QRegularExpression>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_OrchestrationTokenTest {
namespace {
// Uses lstat, so a symbolic link reports its own mode and not that of its target. A path that
// cannot be examined gives 0.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so an exact
    // comparison with 0600 or 0700 notices those too.
    return st.st_mode & 07777;
}

void writeFile(const QString &path, const QByteArray &data, mode_t mode)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // Set explicitly after writing, because the mode a new file gets from open depends on the
    // umask.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}
} // namespace

class OrchestrationTokenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void madeTokensAreFreshHex()
    {
        const QString a = OrchestrationToken::makeToken();
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(a).hasMatch());
        QVERIFY(a != OrchestrationToken::makeToken());
    }

    // Column "setup": what stands at the token path before loading; "kept" the token read
    // back, empty when a new one must replace it.
    void loadOrCreate_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("kept");
        QTest::newRow("no file") << "none" << "";
        QTest::newRow("token with trailing newline") << "file 0600:abc123\n" << "abc123";
        QTest::newRow("token between blanks") << "file 0600:  abc123 \n\n" << "abc123";
        QTest::newRow("empty file") << "file 0600:" << "";
        QTest::newRow("blank file") << "file 0600: \n" << "";
        QTest::newRow("readable by others") << "file 0644:planted" << "";
        QTest::newRow("group bits") << "file 0640:planted" << "";
        QTest::newRow("link to a private file") << "link:planted" << "";
    }
    void loadOrCreate()
    {
        QFETCH(QString, setup);
        QFETCH(QString, kept);
        const QString dir = TestHome::makeDir("token") + "/config";
        QDir().mkpath(dir);
        const QString path = dir + "/orch-token";
        const QString elsewhere = TestHome::makeDir("token-elsewhere") + "/target";
        if (setup.startsWith("file ")) {
            // In "file 0644:planted" the mode sits at index 5 to 8 and the content starts at 10,
            // past the colon. The digits are read as octal.
            const mode_t mode = mode_t(setup.mid(5, 4).toUInt(nullptr, 8));
            writeFile(path, setup.mid(10).toUtf8(), mode);
        } else if (setup.startsWith("link:")) {
            // The target is 0600, so only the link itself can be the reason for refusing it.
            writeFile(elsewhere, setup.mid(5).toUtf8(), 0600);
            QVERIFY(QFile::link(elsewhere, path));
        }
        const QString fresh = QStringLiteral("f").repeated(64);
        const QString token = OrchestrationToken::loadOrCreate(path, [&] { return fresh; });
        QCOMPARE(token, kept.isEmpty() ? fresh : kept);
        // Reading again must give the same token, whether it was kept or newly written.
        QCOMPARE(OrchestrationToken::read(path), std::optional<QString>(token));
        QFileInfo info(path);
        QVERIFY(!info.isSymLink());
        QCOMPARE(modeOf(path), kept.isEmpty() ? mode_t(0600) : modeOf(path));
        if (kept.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), fresh.toUtf8()); // no trailing newline
        }
        if (setup.startsWith("link:")) {
            QFile target(elsewhere);
            QVERIFY(target.open(QIODevice::ReadOnly));
            QCOMPARE(target.readAll(), QByteArray("planted")); // the link was not followed
        }
    }

    void configFolderIsNarrowed()
    {
        const QString dir = TestHome::makeDir("token-wide") + "/config";
        QDir().mkpath(dir);
        // Starts wide whatever the umask, so that the later 0700 can only come from loading.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        OrchestrationToken::loadOrCreate(dir + "/orch-token");
        QCOMPARE(modeOf(dir), mode_t(0700));
        // Neither "a" nor "b" exists yet, so loading has to create the folders itself.
        const QString made = TestHome::makeDir("token-new") + "/a/b";
        OrchestrationToken::loadOrCreate(made + "/orch-token");
        QCOMPARE(modeOf(made), mode_t(0700));
    }

    // Nothing can be written (a folder stands at the path): the process still gets a token.
    void unwritableStillGivesAToken()
    {
        const QString dir = TestHome::makeDir("token-blocked");
        QDir().mkpath(dir + "/orch-token");
        QCOMPARE(OrchestrationToken::loadOrCreate(dir + "/orch-token", [] { return QStringLiteral("t"); }),
                 QStringLiteral("t"));
    }
};

QRVN_TEST(OrchestrationTokenTest)
} // namespace TestFile_OrchestrationTokenTest

#include "OrchestrationTokenTest.moc"
