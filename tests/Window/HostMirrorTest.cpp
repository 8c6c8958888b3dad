#include "GitRepoFixture.h"
#include "HostProjectWindow.h"
#include "RealHost.h"
#include "ScriptedDialogPresenter.h"
#include "TestRegistry.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WakeMonitor.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "Session.h"
#include "SessionManager.h"
#include "TerminalEngine.h"

#include <QDBusConnection>
#include <QtTest>

namespace TestFile_HostMirrorTest {
namespace {
// Another client of the same host, as a second program would be: its own pool.
struct SideClient
{
    WakeMonitor wake{QDBusConnection(QStringLiteral("no-bus"))};
    HostClientPool pool{&HostClientPool::makeTransport, QList<double>{0.3}, 0, 10, &wake, 3000};
    HostClient *client = nullptr;

    bool connect()
    {
        client = pool.acquire(RemoteHost::localHostID());
        return QTest::qWaitFor([this] { return client->state() == HostClient::State::connected; }, 15000);
    }
    ~SideClient()
    {
        if (client)
            pool.release(RemoteHost::localHostID());
    }
    // A request answered within the time; the result object, or none on failure.
    std::optional<QJsonObject> ask(const QString &method, const QJsonObject &params)
    {
        std::optional<HostClient::Reply> reply;
        client->request(method, params, std::nullopt, [&reply](const HostClient::Reply &r) { reply = r; });
        if (!QTest::qWaitFor([&reply] { return reply.has_value(); }, 15000) || reply->error)
            return std::nullopt;
        return reply->result.value_or(QJsonValue()).toObject();
    }
    QString createShell(const QString &project)
    {
        const std::optional<QJsonObject> result = ask(
            QStringLiteral("session.create"),
            QJsonObject{{QStringLiteral("project"), project}, {QStringLiteral("role"), QStringLiteral("shell")}});
        return result ? result->value(QStringLiteral("session")).toObject().value(QStringLiteral("id")).toString()
                      : QString();
    }
};

// A shown window of a host project on this computer's host.
struct HostWindow : HostProjectWindow
{
    using HostProjectWindow::HostProjectWindow;
    QList<QUuid> ids()
    {
        QList<QUuid> list;
        for (Session *session : manager().sessions())
            list << session->id();
        return list;
    }
    // A shell made from the window's own new-terminal action, once mirrored.
    Session *newShell()
    {
        const qsizetype before = manager().sessions().size();
        controller.terminalPane()->openTerminalTab();
        if (!QTest::qWaitFor([&] { return manager().sessions().size() > before; }, 15000))
            return nullptr;
        return manager().sessions().last();
    }
};

bool showsWithin(Session *session, const QString &text, int timeoutMs = 15000)
{
    return QTest::qWaitFor(
        [&] { return session->terminalView() && session->terminalView()->currentScreenText().contains(text); },
        timeoutMs);
}

void type(Session *session, const QByteArray &keys)
{
    session->terminalView()->sendViewInput(keys);
}
}

// Windows of host projects against a real `quorvane host` over the local socket: shells
// made from the window and on the host are mirrored once, typed into, resized, hidden and
// shown again, ended from either side; a host restart is lived through; two projects on
// one host keep their sessions apart.
class HostMirrorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true); }

    void liveMirrors()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("mirror-live"));
        QVERIFY(!repo.isEmpty());
        HostWindow w(repo);
        QTRY_VERIFY_WITH_TIMEOUT(w.link().synced(), 15000);
        QCOMPARE(w.link().bannerText(), std::nullopt); // the same build, nothing to say
        QCOMPARE(w.link().hostPath(), std::optional<QString>(repo));

        // A shell from the window: one tab (the host's "session.added" finds it), active.
        Session *shell = w.newShell();
        QVERIFY(shell);
        QTest::qWait(300);
        QCOMPARE(w.manager().sessions().size(), 1);
        QCOMPARE(w.manager().activeSession(), shell);
        QTRY_VERIFY_WITH_TIMEOUT(w.link().attached().contains(shell->id()), 10000);
        type(shell, "echo mirror-$((6*7))\r");
        QVERIFY2(showsWithin(shell, QStringLiteral("mirror-42")), qPrintable(shell->terminalView()->currentScreenText()));

        // The window grows: the host's terminal follows.
        const int columns = shell->terminalView()->engine().columns();
        w.controller.window()->resize(1300, 800);
        QTRY_VERIFY(shell->terminalView()->engine().columns() > columns);
        // The new size reaches the host's pty a moment later, and a busy machine may lay
        // the window out in more than one step: asked again until the answer is the
        // size the view has then. The host may run its shells inside tmux, whose status
        // line takes the last row.
        bool followed = false;
        QString wanted;
        const QDeadlineTimer deadline(20000);
        while (!followed && !deadline.hasExpired()) {
            const int rows = shell->terminalView()->engine().rows();
            const QString cols = QLatin1Char(' ') + QString::number(shell->terminalView()->engine().columns());
            wanted = QString::number(rows) + cols;
            type(shell, "stty size\r");
            followed = QTest::qWaitFor([&] {
                const QString screen = shell->terminalView()->currentScreenText();
                return screen.contains(QString::number(rows) + cols) || screen.contains(QString::number(rows - 1) + cols);
            }, 3000);
        }
        QVERIFY2(followed, qPrintable(wanted + QLatin1Char('\n') + shell->terminalView()->currentScreenText()));

        // A shell made on the host by another client appears once.
        SideClient side;
        QVERIFY(side.connect());
        const QString made = side.createShell(repo);
        QVERIFY(!made.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(w.manager().sessions().size(), 2, 10000);
        Session *other = w.link().mirrored(QUuid::fromString(made));
        QVERIFY(other);

        // Hidden, the first tab hears nothing; shown again, a snapshot brings it up to date.
        w.manager().switchTo(1);
        QTRY_VERIFY(!w.link().attached().contains(shell->id()));
        const Session::SendReceipt receipt = shell->sendText(QStringLiteral("echo hidden-$((5*5))"), true);
        QCOMPARE(receipt, (Session::SendReceipt{1, false}));
        QTRY_COMPARE_WITH_TIMEOUT(shell->hostBinding()->hostTickets.size(), 1, 10000);
        QVERIFY(!showsWithin(shell, QStringLiteral("hidden-25"), 1500));
        w.manager().switchTo(0);
        QVERIFY2(showsWithin(shell, QStringLiteral("hidden-25")), qPrintable(shell->terminalView()->currentScreenText()));

        // Ended by the other client: the tab goes without the window asking.
        QVERIFY(side.ask(QStringLiteral("session.close"), QJsonObject{{QStringLiteral("session"), made}}));
        QTRY_COMPARE_WITH_TIMEOUT(w.manager().sessions().size(), 1, 10000);

        // Ended from the window: "End on Host", and the host's removal closes the tab.
        ScriptedDialogPresenter dialogs;
        dialogs.buttons = {0};
        w.controller.terminalPane()->requestCloseSession(0);
        QTRY_COMPARE_WITH_TIMEOUT(w.manager().sessions().size(), 0, 10000);
        QVERIFY(host.stop());
    }

    // The host restarts under an open window: the shell tab stays through the lost link
    // with its screen, refuses what is typed meanwhile, and afterwards reattaches to its
    // tmux session, whose history is still there; a session made on the new host meanwhile
    // is added beside it.
    void hostRestart()
    {
        auto host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("mirror-restart"));
        HostWindow w(repo);
        QTRY_VERIFY_WITH_TIMEOUT(w.link().synced(), 15000);
        Session *shell = w.newShell();
        QVERIFY(shell);
        const QUuid old = shell->id();
        QTRY_VERIFY_WITH_TIMEOUT(w.link().attached().contains(old), 10000);
        type(shell, "echo before-$((2*2))\r");
        QVERIFY2(showsWithin(shell, QStringLiteral("before-4")), qPrintable(shell->terminalView()->currentScreenText()));

        QVERIFY(host->stop());
        QTRY_VERIFY_WITH_TIMEOUT(w.link().client()->state() != HostClient::State::connected, 10000);
        QVERIFY(!w.link().synced());
        QCOMPARE(w.ids(), QList<QUuid>({old})); // the mirror stays with its screen
        // Text sent meanwhile fails with its own ticket.
        QList<qint64> failed;
        NotificationCenter::defaultCenter().addObserver(Session::sessionSendDidFail, &w.manager(), &w.controller,
                                                        [&failed](const Notification &n) {
                                                            failed << n.userInfo.value(Session::ticketKey).toLongLong();
                                                        });
        const qint64 ticket = shell->sendText(QStringLiteral("echo lost"), true).ticket;
        QTRY_COMPARE(failed, QList<qint64>({ticket}));

        host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        SideClient side;
        QVERIFY(side.connect());
        QVERIFY(side.ask(QStringLiteral("project.open"), QJsonObject{{QStringLiteral("path"), repo}}));
        const QString made = side.createShell(repo);
        QVERIFY(!made.isEmpty());
        w.link().client()->reconnectNow();
        QTRY_VERIFY_WITH_TIMEOUT(w.link().synced(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(w.ids().size() == 2 && !w.ids().contains(old), 15000);
        QVERIFY(w.ids().contains(QUuid::fromString(made)));
        // The tab keeps its place; the host session behind it is a new one on the old tmux session.
        Session *again = w.manager().sessions().first();
        QVERIFY(again->id() != QUuid::fromString(made));
        w.manager().switchTo(0);
        QTRY_VERIFY_WITH_TIMEOUT(w.link().attached().contains(again->id()), 10000);
        QVERIFY2(showsWithin(again, QStringLiteral("before-4")), qPrintable(again->terminalView()->currentScreenText()));
        type(again, "echo back-$((3*3))\r");
        QVERIFY2(showsWithin(again, QStringLiteral("back-9")), qPrintable(again->terminalView()->currentScreenText()));
        QVERIFY(host->stop());
    }

    void twoProjectsApart()
    {
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        HostWindow a(GitRepoFixture::makeRepo(QStringLiteral("mirror-a")));
        HostWindow b(GitRepoFixture::makeRepo(QStringLiteral("mirror-b")));
        QTRY_VERIFY_WITH_TIMEOUT(a.link().synced() && b.link().synced(), 15000);
        QCOMPARE(a.link().client(), b.link().client());
        Session *inA = a.newShell();
        Session *inB = b.newShell();
        QVERIFY(inA && inB);
        QTest::qWait(500);
        QCOMPARE(a.ids(), QList<QUuid>({inA->id()}));
        QCOMPARE(b.ids(), QList<QUuid>({inB->id()}));
        // The host closes one project: only its window loses its tabs.
        SideClient side;
        QVERIFY(side.connect());
        QVERIFY(side.ask(QStringLiteral("project.close"), QJsonObject{{QStringLiteral("path"), *a.link().hostPath()}}));
        QTRY_COMPARE_WITH_TIMEOUT(a.manager().sessions().size(), 0, 10000);
        QCOMPARE(a.link().projectError(), std::optional<QString>("the project was closed on the host"));
        QCOMPARE(b.ids(), QList<QUuid>({inB->id()}));
        QVERIFY(host.stop());
    }
};

QRVN_TEST(HostMirrorTest)
} // namespace TestFile_HostMirrorTest

#include "HostMirrorTest.moc"
