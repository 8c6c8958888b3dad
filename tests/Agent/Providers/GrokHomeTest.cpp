#include "Agent/Providers/CrownScratch.h"
#include "Agent/Providers/GrokHome.h"
#include "Agent/Providers/GrokProvider.h"
#include "AgentFixtures.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/RegularFile.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace TestFile_GrokHomeTest {
using namespace AgentFixtures;

namespace {
// A fixture owner home: a config, an account file and a folder of sessions.
QString makeOwnerHome(const QByteArray &config)
{
    const QString owner = TestHome::makeDir("grok-owner");
    if (!config.isNull())
        writeFile(owner + "/config.toml", config);
    writeFile(owner + "/auth.json", "{\"k\":1}");
    writeFile(owner + "/sessions/x/chat_history.jsonl", "{}\n");
    return owner;
}

class GrokHomeEnv
{
public:
    explicit GrokHomeEnv(const QString &path) { qputenv("GROK_HOME", path.toUtf8()); }
    ~GrokHomeEnv() { qunsetenv("GROK_HOME"); }
};

QString linkTarget(const QString &path)
{
    return QFileInfo(path).symLinkTarget();
}

// Makes a FIFO and, whenever somebody opens it for reading, writes the marker into it and
// closes it: a reader that waits on it is let go, and shows the marker in what it copied.
class FifoFeeder
{
public:
    FifoFeeder(const QString &path, const QByteArray &marker)
        : m_path(QFile::encodeName(path))
    {
        m_made = ::mkfifo(m_path.constData(), 0600) == 0;
        m_thread = std::thread([this, marker] {
            while (!m_stop) {
                const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    (void)!::write(fd, marker.constData(), size_t(marker.size()));
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~FifoFeeder()
    {
        m_stop = true;
        m_thread.join();
    }
    bool made() const { return m_made; }

private:
    QByteArray m_path;
    bool m_made = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
}

class GrokHomeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // An empty GROK_HOME names no folder: taken as one, the current folder would become
    // the owner's home, its entries linked into the private home.
    void ownerHome_data()
    {
        QTest::addColumn<QByteArray>("value"); // null: unset
        QTest::addColumn<QString>("expected"); // relative to the test home when it starts with "~"
        QTest::newRow("unset") << QByteArray() << "~/.grok";
        QTest::newRow("empty") << QByteArray("") << "~/.grok";
        QTest::newRow("set") << QByteArray("/srv/grok") << "/srv/grok";
    }
    void ownerHome()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        if (value.isNull())
            qunsetenv("GROK_HOME");
        else
            qputenv("GROK_HOME", value);
        const QString owner = GrokHome::ownerHome();
        qunsetenv("GROK_HOME");
        QCOMPARE(owner, expected.startsWith('~') ? TestHome::path() + expected.mid(1) : expected);
    }

    void noFragmentsNoHome()
    {
        const QUuid id = QUuid::createUuid();
        QVERIFY(!GrokHome::prepare(id));
        QVERIFY(!QFileInfo::exists(GrokHome::privateHome(id)));
        QVERIFY(GrokProvider().launchEnvironment(id).isEmpty());
    }

    void composedConfigOrdersFragmentsAndLinksOwnerEntries()
    {
        const QString owner = makeOwnerHome("model = \"grok-4.6\""); // no final line feed
        GrokHomeEnv env(owner);
        QCOMPARE(GrokHome::ownerHome(), owner);
        const QUuid id = QUuid::createUuid();
        QVERIFY(GrokHome::addFragment(id, "30-state", "[[hooks.PreToolUse]]\nhooks = []\n"));
        QVERIFY(GrokHome::addFragment(id, "10-mcp", "[mcp_servers.q]\ncommand = \"/x\""));
        QVERIFY(GrokHome::addFragment(id, "20-turn-finish", "[other]\nv = 1\n"));
        QVERIFY(GrokHome::hasFragments(id));
        QCOMPARE(modeOf(GrokHome::fragmentsFolder(id) + "/10-mcp.toml"), 0600);

        const auto environment = GrokProvider().launchEnvironment(id);
        const QString home = GrokHome::privateHome(id);
        QCOMPARE(environment, (QMap<QString, QString>{{"GROK_HOME", home}}));
        QCOMPARE(modeOf(home), 0700);
        QCOMPARE(modeOf(home + "/config.toml"), 0600);

        const QString config = QString::fromUtf8(contents(home + "/config.toml"));
        QVERIFY(config.startsWith("model = \"grok-4.6\"\n\n# ---"));
        const qsizetype mcp = config.indexOf("[mcp_servers.q]");
        const qsizetype turn = config.indexOf("[other]");
        const qsizetype state = config.indexOf("[[hooks.PreToolUse]]");
        QVERIFY(mcp > 0 && mcp < turn && turn < state);
        QVERIFY(config.contains("command = \"/x\"\n\n[other]"));
        QVERIFY(config.endsWith("hooks = []\n\n"));
        const std::optional<QJsonObject> parsed = parseToml(config);
        QVERIFY(parsed);
        QCOMPARE((*parsed)["model"].toString(), "grok-4.6");

        // Every owner entry but config.toml is a link back; the fragments stay ours.
        QCOMPARE(linkTarget(home + "/auth.json"), owner + "/auth.json");
        QCOMPARE(linkTarget(home + "/sessions"), owner + "/sessions");
        QVERIFY(!QFileInfo(home + "/config.toml").isSymLink());
        QVERIFY(!QFileInfo(home + "/qrvn-fragments").isSymLink());

        // A real file put into the private home survives a second prepare; links are renewed.
        QFile::remove(home + "/auth.json");
        QVERIFY(writeFile(home + "/auth.json", "mine"));
        QVERIFY(QFile::link("/nonexistent", home + "/sessions") || QFileInfo(home + "/sessions").isSymLink());
        QVERIFY(GrokHome::prepare(id));
        QCOMPARE(contents(home + "/auth.json"), QByteArray("mine"));
        QCOMPARE(linkTarget(home + "/sessions"), owner + "/sessions");

        // Discarding removes the links, never what they point to.
        GrokProvider().discardSessionScratch(id);
        QVERIFY(!QFileInfo::exists(home));
        QVERIFY(!GrokHome::hasFragments(id));
        QCOMPARE(contents(owner + "/auth.json"), QByteArray("{\"k\":1}"));
        QVERIFY(QFile::exists(owner + "/sessions/x/chat_history.jsonl"));
    }

    void emptyOwnerConfigStartsWithTheBlock()
    {
        GrokHomeEnv env(TestHome::makeDir("grok-missing") + "/none");
        const QString text = GrokHome::configTOML(QString(), {{"b", "x = 1"}, {"a", "y = 2\n"}});
        QCOMPARE(text, "\n# " + QString(69, '-') + "\n"
                       "# Appended by Quorvane for ONE session, in a private $GROK_HOME under the\n"
                       "# per-user temp dir. Your own ~/.grok/config.toml was not modified; the\n"
                       "# text above is a copy of it. Everything else in this directory is a\n"
                       "# symlink back to your real ~/.grok.\n"
                       "# " + QString(69, '-') + "\n"
                       "y = 2\n\nx = 1\n\n");
    }

    void hookBlockLines_data()
    {
        QTest::addColumn<QString>("matcher");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no matcher")
            << QString()
            << "[[hooks.Stop]]\nhooks = [ { type = \"command\", command = \"echo \\\"a\\\\b\\\"\", timeout = 5 } ]\n";
        QTest::newRow("matcher")
            << "Bash|Edit"
            << "[[hooks.Stop]]\nmatcher = \"Bash|Edit\"\nhooks = [ { type = \"command\", command = \"echo \\\"a\\\\b\\\"\", timeout = 5 } ]\n";
    }
    void hookBlockLines()
    {
        QFETCH(QString, matcher);
        QFETCH(QString, expected);
        const QString block = GrokHome::hookBlock(
            "Stop", "echo \"a\\b\"", matcher.isNull() ? std::nullopt : std::optional(matcher), 5);
        QCOMPARE(block, expected);
        const std::optional<QJsonObject> parsed = parseToml(block);
        QVERIFY(parsed);
        QCOMPARE((*parsed)["hooks"]["Stop"][0]["hooks"][0]["command"].toString(), "echo \"a\\b\"");
    }

    // The home lives in the private runtime folder; a folder somebody else could enter
    // that already sits at its path is not used.
    void foreignFolderAtTheHomePathIsRefused()
    {
        const QUuid id = QUuid::createUuid();
        const QString home = GrokHome::privateHome(id);
        QVERIFY(home.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/quorvane/"));
        QVERIFY(QDir().mkpath(home));
        QVERIFY(::chmod(QFile::encodeName(home).constData(), 0777) == 0);
        QVERIFY(!GrokHome::addFragment(id, "10-mcp", "x = 1\n"));
        QVERIFY(!QFileInfo::exists(home + "/qrvn-fragments"));
        QDir(home).removeRecursively();

        // A link planted at the home's path is not followed either.
        const QString elsewhere = TestHome::makeDir("planted");
        QVERIFY(QFile::link(elsewhere, home));
        QVERIFY(!GrokHome::addFragment(id, "10-mcp", "x = 1\n"));
        QVERIFY(QDir(elsewhere).isEmpty());
        GrokHome::discard(id);
        QVERIFY(!QFileInfo(home).isSymLink());
        QVERIFY(QFileInfo(elsewhere).isDir());
    }

    // What the composed config.toml copies is read only from regular files: the owner's
    // config.toml may be a link (kept in a dotfiles folder) but no FIFO, which held the
    // window's thread as it started the tab, nor a file of endless zeros; a fragment is
    // only what was written as one, never a link the worker left in its private home
    // to a file its sandbox hides.
    void composedConfigCopiesOnlyRegularFiles_data()
    {
        QTest::addColumn<QString>("where"); // "owner" config.toml, or "fragment" 40-x.toml
        QTest::addColumn<QString>("kind");  // fifo, sparse, link
        QTest::addColumn<bool>("copied");
        QTest::newRow("owner config a FIFO") << "owner" << "fifo" << false;
        QTest::newRow("owner config past the size limit") << "owner" << "sparse" << false;
        QTest::newRow("owner config a link to a file") << "owner" << "link" << true;
        QTest::newRow("fragment a FIFO") << "fragment" << "fifo" << false;
        QTest::newRow("fragment past the size limit") << "fragment" << "sparse" << false;
        QTest::newRow("fragment a link to a hidden file") << "fragment" << "link" << false;
    }
    void composedConfigCopiesOnlyRegularFiles()
    {
        QFETCH(QString, where);
        QFETCH(QString, kind);
        QFETCH(bool, copied);
        const QString owner = makeOwnerHome(QByteArray());
        GrokHomeEnv env(owner);
        const QUuid id = QUuid::createUuid();
        QVERIFY(GrokHome::addFragment(id, "10-mcp", "b = 2\n"));
        const QString path = where == "owner" ? QString(owner + "/config.toml")
                                              : QString(GrokHome::fragmentsFolder(id) + "/40-x.toml");
        const QByteArray marker = "copied = \"marker\"\n";
        std::optional<FifoFeeder> feeder;
        if (kind == "fifo") {
            feeder.emplace(path, marker);
            QVERIFY(feeder->made());
        } else if (kind == "sparse") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(marker) == marker.size());
            QVERIFY(file.resize(RegularFile::settingsFileLimit + 1));
        } else {
            const QString secret = TestHome::makeDir("hidden") + "/key";
            QVERIFY(writeFile(secret, marker));
            QVERIFY(QFile::link(secret, path));
        }

        QVERIFY(GrokHome::prepare(id));
        const QString home = GrokHome::privateHome(id);
        QVERIFY(QFileInfo(home + "/config.toml").size() < 1 << 20);
        const QString config = QString::fromUtf8(contents(home + "/config.toml"));
        QCOMPARE(config.contains("copied = \"marker\""), copied);
        QVERIFY(config.contains("b = 2\n"));
        feeder.reset();
        GrokHome::discard(id);
    }

    // A link planted where config.toml goes is replaced, never written through.
    void configIsCreatedNotFollowed()
    {
        const QString owner = makeOwnerHome("a = 1\n");
        GrokHomeEnv env(owner);
        const QUuid id = QUuid::createUuid();
        QVERIFY(GrokHome::addFragment(id, "10-mcp", "b = 2\n"));
        const QString victim = TestHome::makeDir("victim") + "/file";
        QVERIFY(writeFile(victim, "keep"));
        QVERIFY(QFile::link(victim, GrokHome::privateHome(id) + "/config.toml"));
        QVERIFY(GrokHome::prepare(id));
        QCOMPARE(contents(victim), QByteArray("keep"));
        QVERIFY(!QFileInfo(GrokHome::privateHome(id) + "/config.toml").isSymLink());
        GrokHome::discard(id);
    }
};

QRVN_TEST(GrokHomeTest)
} // namespace TestFile_GrokHomeTest

#include "GrokHomeTest.moc"
