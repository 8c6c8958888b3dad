/*
 * Runs ProjectManager against a real JSON file and checks the list in memory, the bytes on disk,
 * or what a second manager reads back. init() prepares two existing project folders and a
 * configuration path before each test. The cases cover the order of entries, damaged input and a
 * location that cannot be written.
 */
#include "ProjectManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace TestFile_ProjectManagerTest {
namespace {
// A file that cannot be opened gives an empty array, so a missing file shows up as a failed
// comparison in the caller.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Creates the parent folders first, because QFile does not. The file is closed when the local
// object goes away, so the caller can read the data straight after.
void writeAll(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
}

// "path[host]" per entry, in order: a compact picture of the list to compare.
QStringList picture(const QList<ProjectManager::Project> &projects)
{
    QStringList out;
    // A collapsed entry gets " -" at the end: a collapsed /a/b with host Mini becomes "/a/b[Mini]
    // -".
    for (const auto &p : projects)
        out << p.path + (p.hostName ? "[" + *p.hostName + "]" : QString()) + (p.isExpanded ? "" : " -");
    return out;
}
}

class ProjectManagerTest : public QObject
{
    Q_OBJECT
private:
    QString m_dir;  // an existing project folder
    QString m_dir2; // another one
    // init() creates the two project folders but not the folder of this file, so the manager has
    // to make it on its first save.
    QString m_config;

private Q_SLOTS:
    // Qt Test calls this before every test function, and again before every row of a table.
    void init()
    {
        const QString base = TestHome::makeDir("projects");
        m_dir = base + "/alpha";
        m_dir2 = base + "/beta";
        QDir().mkpath(m_dir);
        QDir().mkpath(m_dir2);
        m_config = base + "/config/quorvane/projects.json";
    }

    void missingFileThenFirstAdd()
    {
        ProjectManager m(m_config);
        m.load();
        QVERIFY(m.projects().isEmpty());
        m.addProject(m_dir);
        // Compares the exact bytes: compact JSON, keys in alphabetical order, slashes written as
        // "\/" and no hostName key when none was given. Any change to the file format shows here.
        QCOMPARE(readAll(m_config), "[{\"isExpanded\":true,\"path\":\"" + m_dir.toUtf8().replace("/", "\\/") + "\"}]");
        // The folder created by the save must not be readable by the group.
        QCOMPARE(QFileInfo(QFileInfo(m_config).path()).permissions() & QFile::ReadGroup, QFile::Permissions());
        // Hidden files are listed as well, so a temporary file left behind by the save would fail
        // the test.
        QCOMPARE(QDir(QFileInfo(m_config).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"projects.json"});
    }

    // Each element is read on its own; what cannot be read is skipped, not the list.
    void load_data()
    {
        QTest::addColumn<QByteArray>("file"); // ALPHA, BETA stand for existing folders
        QTest::addColumn<QStringList>("expected");
        // Whether the original file must survive as a copy with ".bad" added to its name.
        QTest::addColumn<bool>("keptAside");
        QTest::newRow("escaped and plain slashes")
            << QByteArray("[{\"path\":\"ALPHA\",\"isExpanded\":false},{\"path\":\"BETA\",\"isExpanded\":true}]")
            << QStringList{"ALPHA -", "BETA"} << false;
        // A missing isExpanded has no default: the element is skipped and the file counts as
        // damaged.
        QTest::newRow("second element lacks isExpanded")
            << QByteArray("[{\"path\":\"ALPHA\",\"isExpanded\":true},{\"path\":\"BETA\"}]") << QStringList{"ALPHA"} << true;
        // Three elements are bad in different ways: a number as path, a bare string, and a number
        // as hostName. The last one loses the whole element, not just its host.
        QTest::newRow("wrong type and non-object elements")
            << QByteArray("[{\"path\":1,\"isExpanded\":true},\"x\",{\"path\":\"BETA\",\"isExpanded\":true,\"hostName\":3}, {\"path\":\"ALPHA\",\"isExpanded\":true}]")
            << QStringList{"ALPHA"} << true;
        // A vanished folder is normal, not damage, so no copy is kept. The remote path does not
        // exist on disk either, yet it stays.
        QTest::newRow("deleted folder dropped, remote kept")
            << QByteArray("[{\"path\":\"/no/such/folder\",\"isExpanded\":true},{\"path\":\"remote://mini/x\",\"isExpanded\":true,\"hostName\":\"Mini\"}]")
            << QStringList{"remote://mini/x[Mini]"} << false;
        QTest::newRow("not JSON") << QByteArray("[{\"path\":") << QStringList{} << true;
        QTest::newRow("an object, not an array")
            << QByteArray("{\"path\":\"ALPHA\",\"isExpanded\":true}") << QStringList{} << true;
        QTest::newRow("empty array") << QByteArray("[]") << QStringList{} << false;
    }
    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, expected);
        QFETCH(bool, keptAside);
        // ALPHA gets escaped slashes and BETA plain ones, so a row using both covers the two
        // spellings JSON allows.
        QByteArray escaped = m_dir.toUtf8().replace("/", "\\/");
        file.replace("ALPHA", escaped).replace("BETA", m_dir2.toUtf8());
        expected.replaceInStrings("ALPHA", m_dir).replaceInStrings("BETA", m_dir2);
        writeAll(m_config, file);

        ProjectManager m(m_config);
        m.load();
        QCOMPARE(picture(m.projects()), expected);
        QCOMPARE(readAll(m_config), file); // loading never rewrites

        // Saving now would overwrite whatever load() had to skip, so after this first change a
        // damaged file must exist as a copy with its original bytes.
        m.addProject("remote://new/p", QString("New"));
        QCOMPARE(QFile::exists(m_config + ".bad"), keptAside);
        if (keptAside)
            QCOMPARE(readAll(m_config + ".bad"), file);
        // A second manager proves that the saved file holds the new entry in front, followed by
        // the entries that survived loading.
        ProjectManager again(m_config);
        again.load();
        QCOMPARE(picture(again.projects()), QStringList{"remote://new/p[New]"} + expected);
    }

    void addMovesToFrontAndReplacesHostName()
    {
        ProjectManager m(m_config);
        m.addProject(m_dir);
        m.addProject(m_dir2);
        // Adding alpha again moves it to the front instead of listing it twice: alpha, beta, alpha
        // gives alpha, beta.
        m.addProject(m_dir);
        QCOMPARE(picture(m.projects()), (QStringList{m_dir, m_dir2}));

        m.addProject("remote://h/p", QString("Old"));
        m.addProject("remote://h/p", QString("New"));
        QCOMPARE(picture(m.projects()).first(), "remote://h/p[New]");
        // Adding without a host name clears the earlier one, and the key disappears from the file
        // too.
        m.addProject("remote://h/p");
        QCOMPARE(picture(m.projects()).first(), "remote://h/p");
        QVERIFY(!readAll(m_config).contains("hostName"));
        // Two local folders and one remote path: three additions of the remote path left a single
        // entry.
        QCOMPARE(m.projects().size(), 3);

        ProjectManager reread(m_config);
        reread.load();
        QCOMPARE(reread.projects(), m.projects());
    }

    void removeWritesEvenWhenNothingRemoved()
    {
        ProjectManager m(m_config);
        // No file exists yet and nothing matches, but the call still writes an empty list.
        m.removeProject("/not/there");
        QCOMPARE(readAll(m_config), QByteArray("[]"));
        m.addProject(m_dir);
        m.addProject(m_dir);
        m.addProject(m_dir2);
        m.removeProject(m_dir);
        QCOMPARE(picture(m.projects()), QStringList{m_dir2});
    }

    // A file where the configuration folder should be: nothing is written, nothing breaks.
    void unwritableLocationIsSilent()
    {
        // A regular file takes the name the folder would need, so the folder cannot be created.
        // The list in memory must change all the same.
        const QString blocker = TestHome::makeDir("blocked") + "/config";
        writeAll(blocker, "x");
        ProjectManager m(blocker + "/projects.json");
        m.addProject(m_dir);
        QCOMPARE(picture(m.projects()), QStringList{m_dir});
        QCOMPARE(readAll(blocker), QByteArray("x"));
    }

    void sharedUsesTheConfigurationDirectory()
    {
        // Either ending is accepted, because the folder depends on which product identity the
        // running test program resolves to.
        QVERIFY(ProjectManager::shared().configPath().endsWith("/.config/quorvane/projects.json")
                || ProjectManager::shared().configPath().endsWith("/.config/quorvane1/projects.json"));
        QVERIFY(ProjectManager::shared().configPath().startsWith(TestHome::path()));
    }
};

QRVN_TEST(ProjectManagerTest)
} // namespace TestFile_ProjectManagerTest

#include "ProjectManagerTest.moc"
