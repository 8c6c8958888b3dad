#include "FileDragSource.h"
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
#include <QScreen>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

namespace TestFile_HostUploadXTest {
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
// key press onto a mirrored shell, or dropped on it with the real pointer from another X
// client, go to the host under the badge, and their typed host paths (a blank, an
// apostrophe, shell syntax) are the right files for `ls` on the host.
class HostUploadXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("HostUploadXTest"); }

    void filesReachTheHostShell_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("picture");
        QTest::newRow("pasted with ctrl+shift+v") << false << QString();
        QTest::newRow("dropped from another client") << true << QStringLiteral("host-upload");
    }

    void filesReachTheHostShell()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, dropped);
        QFETCH(QString, picture);
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        const auto logOnFailure = qScopeGuard([&host] {
            if (QTest::currentTestFailed())
                qWarning().noquote() << "the host's log:" << host.log();
        });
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
        // A failed check still closes the window: a host link left open at exit keeps the
        // run from ending.
        auto closeWindow = qScopeGuard([&w] { w.controller.windowWillClose(); });
        HostProjectLink *link = w.link;
        AgentTerminalWidget *terminal = w.terminal;
        AgentTerminalView *view = w.shell->terminalView();
        QVERIFY(XHarness::type(QStringLiteral("ls -1 --quoting-style=literal ")));
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("--quoting-style=literal")),
                                  qPrintable(view->currentScreenText()), 10000);

        // Each drop comes from a source of its own, kept on the screen until the end so
        // the picture shows where the files came from.
        std::vector<std::unique_ptr<FileDragSource>> sources;
        const auto hand = [&](const QStringList &files) -> QString {
            if (!dropped) {
                putFilesOnClipboard(files);
                return XHarness::key(QStringLiteral("ctrl+shift+v")) ? QString() : QStringLiteral("the paste key failed");
            }
            auto &source = sources.emplace_back(std::make_unique<FileDragSource>());
            const QRect screen = w.controller.window()->screen()->geometry();
            const QString notShown = source->start(files, screen.bottomRight() - QPoint(140, 130 + 110 * int(sources.size() - 1)));
            if (!notShown.isEmpty())
                return notShown;
            const QPoint target = terminal->mapToGlobal(terminal->rect().center());
            if (source->geometry().contains(target))
                return QStringLiteral("the drag source covers the terminal");
            return source->dropAt(target) ? QString() : QStringLiteral("the drag did not reach the terminal");
        };
        // Each source hears the end of its drag after the drop, which is not waited for
        // above so that the badge is seen while the large file is still on its way.
        const auto sourcesTookTheirDrops = [&] {
            return std::all_of(sources.begin(), sources.end(), [](const auto &source) { return source->tookTheDrop(); });
        };

        QString failed = hand(paths);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const QString day = repo + QStringLiteral("/.quorvane/uploads/")
                          + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        // Small files may be up before a drop's source hears that it was taken, so what
        // the host holds is waited for rather than the upload being seen under way.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(day + QLatin1Char('/') + names.last()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!link->isUploadingInto(view), 20000);
        for (const QString &name : names)
            QVERIFY2(QFileInfo::exists(day + QLatin1Char('/') + name), qPrintable(name));
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("pwned).txt'")),
                                  qPrintable(view->currentScreenText()), 10000);
        // The press on a drag source may have taken the keyboard from the shell.
        QVERIFY(XHarness::focus(*w.controller.window()));
        QVERIFY(XHarness::key(QStringLiteral("Return")));
        QTRY_VERIFY2_WITH_TIMEOUT(listed(view->currentScreenText(), day, names), qPrintable(view->currentScreenText()),
                                  10000);
        const QString screen = view->currentScreenText();
        QVERIFY2(!screen.contains(QLatin1String("No such file")), qPrintable(screen));
        QVERIFY(!QFileInfo::exists(repo + QStringLiteral("/pwned")));

        // A large file: its progress on the badge, held there while the host is paused
        // for the picture.
        failed = hand({big});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        HostUploadBadge *badge = terminal->hostUploadBadge();
        // A finished upload leaves its last text on the hidden badge.
        QTRY_VERIFY_WITH_TIMEOUT(badge->isVisible() && badge->text().contains(QLatin1Char('%')), 20000);
        ::kill(pid_t(host.pid()), SIGSTOP);
        // The window cannot close while the host it writes to is stopped, so a failed
        // check lets the host go on before anything is torn down.
        const auto resume = qScopeGuard([&host] { ::kill(pid_t(host.pid()), SIGCONT); });
        QVERIFY(badge->isVisible());
        QVERIFY(badge->text().startsWith(QStringLiteral(" Uploading recording.mov to the host\u2026 ")));
        QVERIFY(terminal->rect().contains(badge->geometry()));
        if (!picture.isEmpty()) {
            QTest::qWait(400); // let the window draw before the picture
            QVERIFY(XHarness::screenshot(picture));
        }
        ::kill(pid_t(host.pid()), SIGCONT);
        QVERIFY2(sourcesTookTheirDrops(), "a drag source saw its drop refused");
        QTRY_VERIFY_WITH_TIMEOUT(!link->isUploadingInto(view), 30000);
        QVERIFY(badge->isHidden());
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QLatin1String("recording.mov")),
                                  qPrintable(view->currentScreenText()), 10000);

        closeWindow.dismiss();
        w.controller.windowWillClose();
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostUploadXTest)
} // namespace TestFile_HostUploadXTest

#include "HostUploadXTest.moc"
