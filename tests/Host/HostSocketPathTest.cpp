#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostSocketPath.h"

#include <QtTest>

#include <sys/stat.h>

// Where a client looks for the host: $XDG_RUNTIME_DIR/quorvane comes first, and only a
// private folder of this user counts, so nobody else can stand in for the host.
class HostSocketPathTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void runtimeFolder_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("tried");
        QTest::newRow("private folder") << "0700" << true;
        QTest::newRow("open to others") << "0755" << false;
        QTest::newRow("group may enter") << "0710" << false;
        QTest::newRow("link to a private folder") << "link" << false;
        QTest::newRow("missing") << "none" << false;
    }
    void runtimeFolder()
    {
        QFETCH(QString, setup);
        QFETCH(bool, tried);
        const QString xdg = TestHome::makeDir("xdg");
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
        const QStringList paths = HostSocketPath::clientPaths();
        qputenv("XDG_RUNTIME_DIR", saved);
        QCOMPARE(paths.contains(folder + "/host.sock"), tried);
        if (tried)
            QCOMPARE(paths.first(), folder + "/host.sock");
    }
};

QRVN_TEST(HostSocketPathTest)
#include "HostSocketPathTest.moc"
