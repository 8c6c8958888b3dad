/*
 * Checks the lock file name that ProjectLock derives from a project key: a cleaned last path part,
 * a dash, the start of the key's SHA-256 and ".lock". The table gives the readable part, and
 * names() works out the hash itself.
 */
#include "Host/ProjectLock.h"
#include "TestRegistry.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QtTest>

namespace TestFile_ProjectLockTest {
class ProjectLockTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain folder") << "/home/u/src/app" << "app";
        QTest::newRow("trailing slash") << "/home/u/src/app/" << "app";
        QTest::newRow("root") << "/" << "_";
        QTest::newRow("space and accented letter") << "/p/my caf\u00e9" << "my_caf_";
        // The letter and its combining accent are two code points but give one underscore, just as
        // the emoji's surrogate pair does below.
        QTest::newRow("decomposed accent is one character") << "/p/cafe\u0301" << "caf_";
        QTest::newRow("50 characters cut to 40") << "/p/" + QString(50, 'x') << QString(40, 'x');
        QTest::newRow("allowed punctuation") << "/p/a-b_c.d" << "a-b_c.d";
        QTest::newRow("remote identity") << "remote://mac-mini/Users/me/proj" << "proj";
        QTest::newRow("emoji is one character") << "/p/x\U0001F600y" << "x_y";
    }
    void names()
    {
        QFETCH(QString, key);
        QFETCH(QString, name);
        const QString file = ProjectLock::fileName(key);
        // Eight bytes make 16 hex digits. The key is hashed as given, so /home/u/src/app with and
        // without a trailing slash share the name "app" but not the file.
        const QString hex = QString::fromLatin1(
            QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).left(8).toHex());
        QCOMPARE(file, name + "-" + hex + ".lock");
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(hex).hasMatch());
        QCOMPARE(ProjectLock::path(key, "/cfg"), "/cfg/locks/" + file);
        // A trailing slash on the config folder must not double the separator.
        QCOMPARE(ProjectLock::path(key, "/cfg/"), "/cfg/locks/" + file);
    }

    void sameFolderNameDifferentProjects()
    {
        QVERIFY(ProjectLock::fileName("/a/app") != ProjectLock::fileName("/b/app"));
        QVERIFY(ProjectLock::fileName("/a/app").startsWith("app-"));
    }
};

QRVN_TEST(ProjectLockTest)
} // namespace TestFile_ProjectLockTest

#include "ProjectLockTest.moc"
