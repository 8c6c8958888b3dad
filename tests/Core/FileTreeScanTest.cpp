#include "FileTreeScan.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QHash>
#include <QtTest>

#include <unistd.h>

namespace TestFile_FileTreeScanTest {
namespace {
using Row = FileTreeScan::FileTreeRow;

// The rows in one line: "<depth>:<path relative to root>", folders ending in "/".
QString dump(const QList<Row> &rows, const QString &root)
{
    QStringList words;
    for (const Row &row : rows)
        words << QString::number(row.depth) + QLatin1Char(':') + row.fullPath.mid(root.size() + 1)
                + (row.isDir ? QStringLiteral("/") : QString());
    return words.join(QLatin1Char(' '));
}
}

class FileTreeScanTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The walk over a listing of its own (as the host mirror gives it): pre-order, the
    // listing's depth replaced, only folders expanded all the way up listed.
    void walkOverAListing_data()
    {
        QTest::addColumn<QStringList>("expanded");
        QTest::addColumn<QString>("rows");
        QTest::newRow("nothing expanded") << QStringList() << "0:a/ 0:b/ 0:z.txt";
        QTest::newRow("one folder") << QStringList{"a"} << "0:a/ 1:a/c/ 1:a/d.txt 0:b/ 0:z.txt";
        QTest::newRow("two levels") << QStringList{"a", "a/c"} << "0:a/ 1:a/c/ 2:a/c/e.txt 1:a/d.txt 0:b/ 0:z.txt";
        QTest::newRow("inner under a collapsed folder") << QStringList{"a/c"} << "0:a/ 0:b/ 0:z.txt";
        QTest::newRow("a file is never walked") << QStringList{"z.txt"} << "0:a/ 0:b/ 0:z.txt";
        QTest::newRow("an empty folder") << QStringList{"b"} << "0:a/ 0:b/ 0:z.txt";
    }
    void walkOverAListing()
    {
        QFETCH(QStringList, expanded);
        QFETCH(QString, rows);
        const QString root = QStringLiteral("/srv/app");
        const QHash<QString, QList<Row>> listings{
            {root, {{"a", root + "/a", true, 7}, {"b", root + "/b", true, 7}, {"z.txt", root + "/z.txt", false, 7}}},
            {root + "/a", {{"c", root + "/a/c", true, 0}, {"d.txt", root + "/a/d.txt", false, 0}}},
            {root + "/a/c", {{"e.txt", root + "/a/c/e.txt", false, 0}}},
        };
        QSet<QString> paths;
        for (const QString &path : expanded)
            paths << root + QLatin1Char('/') + path;
        QStringList listed;
        const QList<Row> walked = FileTreeScan::scanFileTree(root, paths, [&](const QString &folder) {
            listed << folder;
            return listings.value(folder);
        });
        QCOMPARE(dump(walked, root), rows);
        // Only the root and the folders shown open are listed.
        for (const QString &folder : std::as_const(listed))
            QVERIFY2(folder == root || paths.contains(folder), qPrintable(folder));
    }

    // The local walk: the filters reach the listing, a link to a folder is a folder, an
    // expanded folder that vanished shows nothing under it.
    void localFolders()
    {
        const QString root = TestHome::makeDir(QStringLiteral("scan-local"));
        QVERIFY(QDir(root).mkpath(QStringLiteral("src/inner")));
        QVERIFY(QDir(root).mkpath(QStringLiteral("node_modules/pkg")));
        QVERIFY(QDir(root).mkpath(QStringLiteral(".git")));
        for (const QString &file : {QStringLiteral("src/main.cpp"), QStringLiteral("README"), QStringLiteral(".env")}) {
            QFile f(root + QLatin1Char('/') + file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QCOMPARE(::symlink("src", QFile::encodeName(root + QStringLiteral("/link")).constData()), 0);
        const QSet<QString> expanded{root + QStringLiteral("/src"), root + QStringLiteral("/gone")};

        QCOMPARE(dump(FileTreeScan::scanFileTree(root, expanded, true, true), root),
                 QStringLiteral("0:link/ 0:src/ 1:src/inner/ 1:src/main.cpp 0:README"));
        QCOMPARE(dump(FileTreeScan::scanFileTree(root, expanded, false, false), root),
                 QStringLiteral("0:.git/ 0:link/ 0:node_modules/ 0:src/ 1:src/inner/ 1:src/main.cpp 0:.env 0:README"));
        QVERIFY(FileTreeScan::listDir(root + QStringLiteral("/README"), true, true).isEmpty());
        QVERIFY(FileTreeScan::listDir(root + QStringLiteral("/missing"), true, true).isEmpty());
    }

    void childPaths()
    {
        QCOMPARE(FileTreeScan::childPath(QStringLiteral("/"), QStringLiteral("etc")), QStringLiteral("/etc"));
        QCOMPARE(FileTreeScan::childPath(QStringLiteral("/p"), QStringLiteral("a b")), QStringLiteral("/p/a b"));
    }
};

QRVN_TEST(FileTreeScanTest)
} // namespace TestFile_FileTreeScanTest

#include "FileTreeScanTest.moc"
