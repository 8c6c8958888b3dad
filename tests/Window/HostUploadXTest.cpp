#include "GitRepoFixture.h"
#include "HostShellWindow.h"
#include "RealHost.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/UserDefaults.h"
#include "Remote/HostUploadBadge.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QtTest>

#include <csignal>

namespace {
bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'u')) == size;
}

void putFilesOnClipboard(const QStringList &paths)
{
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(data);
}

// `ls` printed the files one after the other as plain paths. The rows are joined without
// their breaks and blanks, as a long path wraps anywhere; the typed command does not
// match, its paths being quoted.
bool listed(const QString &screen, const QString &day, const QStringList &names)
{
    QString expected;
    for (const QString &name : names)
        expected += day + QLatin1Char('/') + name;
    return QString(screen).remove(QLatin1Char('\n')).remove(QLatin1Char(' ')).contains(expected.remove(QLatin1Char(' ')));
}
}

// A host project's window on a real display: files pasted as a file list with a real
// key press onto a mirrored shell go to the host under the badge, and their typed host
// paths (a blank, an apostrophe, shell syntax) are the right files for `ls` on the host.
class HostUploadXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostUploadXTest"); }

    void pastedFilesReachTheHostShell()
    {
        QRVN_ONLY_UNDER_X();
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("host-upload-x"));
        const QString local = TestHome::makeDir(QStringLiteral("to upload"));
        const QStringList names{QStringLiteral("a b.txt"), QStringLiteral("it's.txt"), QStringLiteral("x$(touch pwned).txt")};
        QStringList paths;
        for (const QString &name : names) {
            paths << local + QLatin1Char('/') + name;
            QVERIFY(writeFile(paths.last(), 1000));
        }
        const QString big = local + QStringLiteral("/recording.mov");
        QVERIFY(writeFile(big, 48 * 1048576));

        HostShellWindow w;
        const QString notReady = w.open(repo, QSize(1100, 640));
        QVERIFY2(notReady.isEmpty(), qPrintable(notReady));
        HostProjectLink *link = w.link;
        AgentTerminalWidget *terminal = w.terminal;
        AgentTerminalView *view = w.shell->terminalView();
        QVERIFY(XHarness::type(QStringLiteral("ls -1 --quoting-style=literal ")));
        QTRY_VERIFY_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("--quoting-style=literal")), 10000);

        putFilesOnClipboard(paths);
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+v")));
        QTRY_VERIFY_WITH_TIMEOUT(link->isUploadingInto(view), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!link->isUploadingInto(view), 20000);
        const QString day = repo + QStringLiteral("/.quorvane/uploads/")
                          + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        for (const QString &name : names)
            QVERIFY2(QFileInfo::exists(day + QLatin1Char('/') + name), qPrintable(name));
        QTRY_VERIFY_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("pwned).txt'")), 10000);
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(listed(view->currentScreenText(), day, names), qPrintable(view->currentScreenText()),
                                  10000);
        const QString screen = view->currentScreenText();
        QVERIFY2(!screen.contains(QLatin1String("No such file")), qPrintable(screen));
        QVERIFY(!QFileInfo::exists(repo + QStringLiteral("/pwned")));

        // A large paste: its progress on the badge, held there while the host is paused
        // for the picture.
        putFilesOnClipboard({big});
        QVERIFY(XHarness::key(QStringLiteral("ctrl+shift+v")));
        HostUploadBadge *badge = terminal->hostUploadBadge();
        QTRY_VERIFY_WITH_TIMEOUT(badge->text().contains(QLatin1Char('%')), 20000);
        ::kill(pid_t(host.pid()), SIGSTOP);
        QVERIFY(badge->isVisible());
        QVERIFY(badge->text().startsWith(QStringLiteral(" Uploading recording.mov to the host\u2026 ")));
        QVERIFY(terminal->rect().contains(badge->geometry()));
        QTest::qWait(400); // let the window draw before the picture
        QVERIFY(XHarness::screenshot(QStringLiteral("host-upload")));
        ::kill(pid_t(host.pid()), SIGCONT);
        QTRY_VERIFY_WITH_TIMEOUT(!link->isUploadingInto(view), 30000);
        QVERIFY(badge->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("recording.mov")), 10000);

        w.controller.windowWillClose();
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostUploadXTest)
#include "HostUploadXTest.moc"
