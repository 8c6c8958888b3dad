/*
 * Checks the short-lived files that carry a crowned session's token: their names, their modes, the
 * conditions for writing them and their removal. The helpers look at the file system directly, so
 * a result does not rest on what the tested code reports about itself. Paths come from a kind, a
 * session id and an extension inside one private folder, and the tests of the process share that
 * folder. They therefore use fresh ids, remove what they write and clear old scratch before
 * counting.
 */
#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/CrownSpec.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_CrownScratchTest {
namespace {
// lstat reports on a link itself, not on its target, so a link cannot pass for a private file or
// folder. Returns -1 when nothing is there, which matches no expected mode.
int modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so an
    // unexpected special bit fails the comparison too.
    return int(st.st_mode & 07777);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &data, int mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(data);
    file.close();
    // Set after writing, because the mode a new file gets depends on the umask and an existing
    // file keeps its old one.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

QString privateDir(const QString &name)
{
    const QString dir = TestHome::makeDir(name);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    return dir;
}
}

class CrownScratchTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void namespacedToolNames_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QStringList>("expected");
        // Each name is built as mcp__, the server, two underscores and the tool, so spawn on
        // quorvane gives mcp__quorvane__spawn.
        QTest::newRow("two tools") << "quorvane" << QStringList{"spawn", "merge"}
                                   << QStringList{"mcp__quorvane__spawn", "mcp__quorvane__merge"};
        QTest::newRow("no tools") << "quorvane" << QStringList{} << QStringList{};
        QTest::newRow("order kept") << "s" << QStringList{"b", "a"}
                                    << QStringList{"mcp__s__b", "mcp__s__a"};
    }
    void namespacedToolNames()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, tools);
        QFETCH(QStringList, expected);
        CrownSpec spec;
        spec.serverName = server;
        spec.toolNames = tools;
        QCOMPARE(spec.namespacedToolNames(), expected);
    }

    // Scratch files live in the private runtime folder, never directly in shared /tmp.
    void pathIsInThePrivateRuntimeFolder()
    {
        const QUuid id = QUuid::fromString(QStringLiteral("{6f1c2a3b-0d4e-4f5a-8b9c-0123456789ab}"));
        const QString expectedDir = qEnvironmentVariable("XDG_RUNTIME_DIR") + "/quorvane";
        // The id appears in upper case without braces, although it was given in lower case.
        QCOMPARE(CrownScratch::path("mcp", id, "json"),
                 expectedDir + "/quorvane-mcp-6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB.json");
        QCOMPARE(CrownScratch::path("codex-bridge", id, "sh"),
                 expectedDir + "/quorvane-codex-bridge-6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB.sh");
        // A missing folder would give -1, so this also requires that the folder exists by now.
        QCOMPARE(modeOf(expectedDir), 0700);
    }

    void writeReplacesWithFinalMode_data()
    {
        QTest::addColumn<bool>("executable");
        QTest::addColumn<int>("mode");
        QTest::newRow("config") << false << 0600;
        QTest::newRow("launcher") << true << 0700;
    }
    void writeReplacesWithFinalMode()
    {
        QFETCH(bool, executable);
        QFETCH(int, mode);
        const QString path = CrownScratch::path("mcp", QUuid::createUuid(), "json");
        // Starts from a file that everyone can read: new content written into it in place would
        // keep mode 0644, and the mode check below would fail.
        QVERIFY(writeFile(path, "old and readable by all", 0644));
        QVERIFY(CrownScratch::write("{\"token\":\"secret\"}", path, executable));
        QCOMPARE(modeOf(path), mode);
        QCOMPARE(contents(path), QByteArray("{\"token\":\"secret\"}"));
        // The same kind for the same session again replaces it.
        QVERIFY(CrownScratch::write("second", path, executable));
        // The new text is shorter than the old, so a write without truncation would leave a
        // visible tail.
        QCOMPARE(contents(path), QByteArray("second"));
        QFile::remove(path);
    }

    // A link planted at the scratch path is replaced, never followed into its target.
    void plantedLinkIsNotFollowed()
    {
        const QString victim = TestHome::makeDir("victim") + "/notes.txt";
        QVERIFY(writeFile(victim, "keep me", 0644));
        const QString path = CrownScratch::path("mcp", QUuid::createUuid(), "json");
        // The link sits exactly where the scratch file will go, so a plain open for writing would
        // land in the victim file.
        QVERIFY(QFile::link(victim, path));
        QVERIFY(CrownScratch::write("token", path, false));
        QCOMPARE(contents(victim), QByteArray("keep me"));
        // A chmod on the path would have followed the link and changed this mode.
        QCOMPARE(modeOf(victim), 0644);
        QVERIFY(!QFileInfo(path).isSymLink());
        QCOMPARE(contents(path), QByteArray("token"));
        QFile::remove(path);
    }

    void folderMustBePrivate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("ok");
        QTest::newRow("private") << "private" << true;
        QTest::newRow("missing folder") << "missing" << false;
        QTest::newRow("group and others may enter") << "0755" << false;
        QTest::newRow("group may write") << "0770" << false;
        QTest::newRow("owned by another user") << "foreign" << false;
        QTest::newRow("folder is a link to a private folder") << "link" << false;
    }
    void folderMustBePrivate()
    {
        QFETCH(QString, kind);
        QFETCH(bool, ok);
        QString dir = privateDir("scratch-" + kind);
        if (kind == "missing") {
            // The parent is absent: write must fail and not create it.
            dir += "/not-there";
        } else if (kind == "0755" || kind == "0770") {
            ::chmod(QFile::encodeName(dir).constData(), mode_t(kind.toInt(nullptr, 8)));
        } else if (kind == "foreign") {
            // Only root can give a folder away, so this row is skipped for other users.
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder to another user");
            QCOMPARE(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
        } else if (kind == "link") {
            // The target is itself a private folder, so the refusal can come only from the link.
            const QString link = dir + "-link";
            QVERIFY(QFile::link(dir, link));
            dir = link;
        }
        const QString path = dir + "/quorvane-mcp-X.json";
        QCOMPARE(CrownScratch::write("token", path, false), ok);
        // A refused write must leave no file behind, not even an empty one.
        QCOMPARE(QFileInfo::exists(path), ok);
    }

    // Token-bearing files of sessions that no longer exist do not outlive them.
    void staleScratchOfEndedSessionsIsRemoved()
    {
        // Tests before this one in the process leave scratch of their own sessions, all
        // ended by now: the count below is of this test's files alone.
        CrownScratch::discardStale({});
        const QUuid live = QUuid::createUuid();
        const QUuid gone = QUuid::createUuid();
        QStringList goneFiles;
        // Writes three kinds for each of two sessions, so that the session id alone decides what
        // is removed.
        for (const auto &[kind, ext] : {std::pair{"mcp", "json"}, {"codex-bridge", "sh"},
                                        {"grok-state", "log"}}) {
            QVERIFY(CrownScratch::write("t", CrownScratch::path(kind, live, ext), false));
            QVERIFY(CrownScratch::write("t", CrownScratch::path(kind, gone, ext), false));
            goneFiles << CrownScratch::path(kind, gone, ext);
        }
        // A dead session's private Grok home with a link into the owner's files.
        const QString owner = TestHome::makeDir("stale-owner");
        QVERIFY(writeFile(owner + "/auth.json", "keep", 0600));
        const QString home = CrownScratch::path("grok-home", gone, "d");
        QVERIFY(QDir().mkpath(home));
        ::chmod(QFile::encodeName(home).constData(), 0700);
        // Cleaning up the folder must delete this link, not the file it points to.
        QVERIFY(QFile::link(owner + "/auth.json", home + "/auth.json"));
        // Lies in the same folder but does not follow the scratch naming, so the cleanup has to
        // leave it alone.
        const QString unrelated = CrownScratch::folder() + "/orchestrator.sock-notes";
        QVERIFY(writeFile(unrelated, "x", 0600));

        // Three files and one folder of the ended session. The folder counts once, whatever it
        // holds, and the live session's three files are not counted.
        QCOMPARE(CrownScratch::discardStale({live}), 4);
        for (const QString &path : goneFiles)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        QVERIFY(!QFileInfo::exists(home));
        QCOMPARE(contents(owner + "/auth.json"), QByteArray("keep"));
        QVERIFY(QFile::exists(CrownScratch::path("mcp", live, "json")));
        QVERIFY(QFile::exists(unrelated));
        // With no live sessions listed, the files of the live id count as stale too, which clears
        // them for later tests.
        CrownScratch::discardStale({});
        QFile::remove(unrelated);
    }
};

QRVN_TEST(CrownScratchTest)
} // namespace TestFile_CrownScratchTest

#include "CrownScratchTest.moc"
