#include "FileTreeListing.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_FileTreeListingTest {
namespace {
// Builds a folder from words: "name/" a folder, "name" a file of 3 bytes,
// "name@target" a symbolic link.
QString makeFolder(const QString &name, const QStringList &items)
{
    const QString dir = TestHome::makeDir(name);
    for (const QString &item : items) {
        const QString path = dir + QLatin1Char('/') + item.section(QLatin1Char('@'), 0, 0);
        if (item.contains(QLatin1Char('@'))) {
            const QByteArray target = QFile::encodeName(item.section(QLatin1Char('@'), 1));
            if (::symlink(target.constData(), QFile::encodeName(path).constData()) != 0)
                qFatal("cannot make link %s", qPrintable(path));
        } else if (item.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
        } else {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("abc") != 3)
                qFatal("cannot write %s", qPrintable(path));
        }
    }
    return dir;
}

// The listing in one line: folders end in "/", links carry "@" after their name.
QString dump(const QList<FileTreeListing::Entry> &entries)
{
    QStringList words;
    for (const FileTreeListing::Entry &entry : entries)
        words << entry.name + (entry.isSymlink ? QStringLiteral("@") : QString())
                     + (entry.isDir ? QStringLiteral("/") : QString());
    return words.join(QLatin1Char(' '));
}

void setTimes(const QString &path, time_t seconds, bool ofLinkItself)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 500000000}};
    if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, ofLinkItself ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        qFatal("cannot set the times of %s", qPrintable(path));
}
}

class FileTreeListingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listing_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<bool>("hideHidden");
        QTest::addColumn<bool>("hideLibraries");
        QTest::addColumn<QString>("listed");
        const QStringList sorting{"b/", "A/", "a.txt", "B.txt"};
        QTest::newRow("folders first, then names without regard to case")
            << sorting << false << false << "A/ b/ a.txt B.txt";
        const QStringList hidden{".git/", ".env", "x"};
        QTest::newRow("hidden names listed like others") << hidden << false << false << ".git/ .env x";
        QTest::newRow("hidden names left out") << hidden << true << false << "x";
        const QStringList libraries{"node_modules/", "Build/", "dist/", "src/", "build", ".venv/"};
        QTest::newRow("library folders listed without the filter")
            << libraries << false << false << ".venv/ Build/ dist/ node_modules/ src/ build";
        QTest::newRow("library folders left out; a file named build and Build with case kept")
            << libraries << false << true << ".venv/ Build/ src/ build";
        QTest::newRow("a file named node_modules is kept") << QStringList{"node_modules"} << false << true
                                                           << "node_modules";
        QTest::newRow("vendor linking to a folder is left out")
            << QStringList{"real/", "vendor@real"} << false << true << "real/";
        QTest::newRow("vendor linking to a file is kept")
            << QStringList{"real.txt", "vendor@real.txt"} << false << true << "real.txt vendor@";
        QTest::newRow("links to a folder, a file and nothing")
            << QStringList{"dir/", "file", "todir@dir", "tofile@file", "dangling@missing"} << false << false
            << "dir/ todir@/ dangling@ file tofile@";
        QTest::newRow("an empty folder gives an empty list") << QStringList() << true << true << "";
    }
    void listing()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, hideHidden);
        QFETCH(bool, hideLibraries);
        QFETCH(QString, listed);
        const auto entries = FileTreeListing::list(makeFolder(QStringLiteral("listing"), items), hideHidden,
                                                   hideLibraries);
        QVERIFY(entries.has_value());
        QCOMPARE(dump(*entries), listed);
    }

    // Sizes and times come from a link's target, or from the link itself when it dangles.
    void sizesAndTimes()
    {
        const QString dir = makeFolder(QStringLiteral("times"), {"sub/", "file", "tofile@file", "dangling@nowhere/at/all"});
        setTimes(dir + QStringLiteral("/file"), 1000000000, false);
        setTimes(dir + QStringLiteral("/tofile"), 1200000000, true);
        setTimes(dir + QStringLiteral("/dangling"), 1300000000, true);
        const auto entries = FileTreeListing::list(dir, false, false);
        QVERIFY(entries.has_value());
        const QList<FileTreeListing::Entry> expected{
            {QStringLiteral("sub"), true, false, 0, entries->at(0).mtime},
            {QStringLiteral("dangling"), false, true, qint64(qstrlen("nowhere/at/all")), 1300000000.0},
            {QStringLiteral("file"), false, false, 3, 1000000000.0},
            {QStringLiteral("tofile"), false, true, 3, 1000000000.0},
        };
        QCOMPARE(*entries, expected);
        QVERIFY(entries->at(0).mtime > 1500000000.0);
    }

    void unreadableFolders_data()
    {
        QTest::addColumn<QString>("path");
        const QString dir = makeFolder(QStringLiteral("unreadable"), {"file", "tofile@file"});
        QTest::newRow("a file") << dir + QStringLiteral("/file");
        QTest::newRow("a link to a file") << dir + QStringLiteral("/tofile");
        QTest::newRow("a missing folder") << dir + QStringLiteral("/missing");
        QTest::newRow("an empty path") << QString();
    }
    void unreadableFolders()
    {
        QFETCH(QString, path);
        QCOMPARE(FileTreeListing::list(path, false, false), std::nullopt);
    }

    void folderWithoutPermission()
    {
        if (::geteuid() == 0)
            QSKIP("running as root, which reads a folder of mode 000 all the same");
        const QString dir = makeFolder(QStringLiteral("closed"), {"inside"});
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0) == 0);
        const auto entries = FileTreeListing::list(dir, false, false);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QCOMPARE(entries, std::nullopt);
    }
};

QRVN_TEST(FileTreeListingTest)
} // namespace TestFile_FileTreeListingTest

#include "FileTreeListingTest.moc"
