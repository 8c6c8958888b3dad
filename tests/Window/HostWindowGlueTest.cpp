/*
 * Drives a window whose project lives on a host through closing, through closing the project on
 * that host, and through the notices and restart reports its link delivers. HostWindow ties
 * scripted dialogs, a HostProjectLink and a QRVNWindowController together: a test queues button
 * answers, acts on the controller, then reads the recorded alerts. A ScriptedHostClient shows
 * which requests would have gone out; the last case instead talks to a real host process through
 * the shared client pool. Answers are queued before the action that raises the dialog, and results
 * that arrive through the event loop are awaited.
 */
#include "GitRepoFixture.h"
#include "HeadlessTab.h"
#include "RealHost.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "TestRegistry.h"

#include "NotificationManager.h"
#include "Platform/UserDefaults.h"
#include "QRVNMainMenu.h"
#include "QRVNClampedLabel.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QAction>
#include <QLabel>
#include <QJsonArray>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QtTest>

namespace TestFile_HostWindowGlueTest {
// Closing the window of a host-mode project: the notice that everything keeps running on
// the host (its three answers and its "Don't tell me again"), and closing the project on
// the host itself, against a scripted client and a real `quorvane host`.
namespace {
const QUuid kHostID = QUuid::fromString(QStringLiteral("{5a1e0c3d-2b4f-4c6a-9e8d-7f0a1b2c3d4e}"));
const QString kKey = QString::fromLatin1(QRVNWindowController::keepRunningSuppressedKey);
const QString kNotice = QStringLiteral("Close the window? Everything keeps running on box.");
// The project is named by the last part of its path, so /srv/app and the real host's temporary
// folder ending in /app give the same text. "box" is the host name HostWindow sets on its link.
const QString kConfirm = QStringLiteral("Close app on box?");

// A key that was never written counts as not suppressed, which is the state init() restores by
// removing it.
bool suppressed()
{
    return UserDefaults::standard().boolValue(kKey).value_or(false);
}

// A window of /srv/app on "box"; `mirrored`: one of its tabs mirrors a host session.
struct HostWindow
{
    // Declared first, so the presenter is destroyed last and is still there while the controller
    // and the link go.
    ScriptedDialogPresenter dialogs;
    HostProjectLink link;
    // Turns null when the controller is deleted, which is how the tests tell that the window
    // really went away rather than just being hidden.
    QPointer<QRVNWindowController> controller = new QRVNWindowController;

    // The link gets its client, name and project before attachHost() hands it to the controller,
    // and the session manager is given the same project. The defaults suit the scripted client;
    // the real host's test passes its own repository and host id.
    HostWindow(HostClient *client, bool mirrored, const QString &path = QStringLiteral("/srv/app"),
               const QUuid &host = kHostID)
    {
        link.setClient(client);
        link.setHostName(QStringLiteral("box"));
        link.setRemote(RemoteProject{host, path});
        controller->sessionManager()->setRemoteProject(link.remote());
        controller->attachHost(&link);
        if (mirrored)
            addHeadlessTab(*controller->sessionManager(), QStringLiteral("worker"), QStringLiteral("claude"),
                           SessionRole::plain, true, [this](Session &s) { s.setHostBinding(HostSessionBinding{&link}); });
    }
    // A controller that survived the test is ended with windowWillClose() and deleted here, not
    // through the close button, which could raise the notice again. This happens in the
    // destructor's body because the attached link is a member and must outlive the controller.
    ~HostWindow()
    {
        if (controller) {
            controller->windowWillClose();
            delete controller;
        }
    }
    // The window's close button; true when the window went away.
    bool close()
    {
        // A deferred delete normally waits for the event loop, so it is delivered by hand to make
        // the result known on return. False means only that the controller is still alive at this
        // moment: a notice may be open whose answer closes it later.
        controller->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !controller;
    }
    QStringList messages() const
    {
        QStringList list;
        for (const DialogPresenter::Alert &alert : dialogs.alerts)
            list << alert.message;
        return list;
    }
};
}

class HostWindowGlueTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each data row too, so a row that ticks the box does not silence
    // the notice for the next one.
    void init() { UserDefaults::standard().remove(kKey); }

    // Each answer of the notice, ticked or not; a tick counts whatever the button.
    void keepRunningNotice_data()
    {
        // The index into the notice's buttons: 0 is Close Window, 1 is Close Project on Host…, 2
        // is Cancel.
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("close window") << 0 << false << true << QStringList{kNotice};
        QTest::newRow("close window, ticked") << 0 << true << true << QStringList{kNotice};
        QTest::newRow("cancel") << 2 << false << false << QStringList{kNotice};
        QTest::newRow("cancel, ticked") << 2 << true << false << QStringList{kNotice};
        // The host's confirmation comes after the notice is gone; cancelled here.
        QTest::newRow("close project on host") << 1 << false << false << QStringList{kNotice, kConfirm};
    }
    void keepRunningNotice()
    {
        QFETCH(int, button);
        QFETCH(bool, ticked);
        QFETCH(bool, closes);
        QFETCH(QStringList, shown);
        ScriptedHostClient client;
        HostWindow w(&client, true);
        // The first answer goes to the notice, the second to the host's confirmation if the row
        // gets that far; there 1 is Cancel, as its buttons are "Close on Host" and "Cancel".
        w.dialogs.buttons = {button, 1};
        w.dialogs.checks = {ticked};
        QVERIFY(!w.close()); // the notice asks first
        if (closes)
            QTRY_VERIFY(!w.controller);
        // This refers into the list of alerts, which may move its elements when another alert is
        // added, so it is read only before the next wait.
        const DialogPresenter::Alert &notice = w.dialogs.alerts.first();
        QCOMPARE(notice.informativeText,
                 QStringLiteral("The crown and its workers carry on without this computer; reopening the project shows "
                                "them again. To stop them, use File ▸ Close Project on Host."));
        QCOMPARE(notice.buttons, (QStringList{"Close Window", "Close Project on Host…", "Cancel"}));
        QVERIFY(notice.checkbox);
        QCOMPARE(notice.checkbox->title, QStringLiteral("Don't tell me again"));
        QCOMPARE(notice.style, DialogPresenter::Style::informational);
        // The second sheet waits for the first to be gone.
        QCOMPARE(w.messages(), shown.mid(0, 1));
        // Only the "close project on host" row has a second message to wait for; in the others the
        // list already matches.
        QTRY_COMPARE(w.messages(), shown);
        QCOMPARE(suppressed(), ticked);
        // Neither closing the window nor cancelling the confirmation may send the host anything.
        QVERIFY(client.sent.isEmpty());
        if (closes)
            return;
        // Ticked: the next close asks nothing; else it asks again.
        QVERIFY(w.controller);
        // Answers a repeated notice with Close Window, so the window goes away in the unticked
        // rows as well.
        w.dialogs.buttons = {0};
        // With the tick stored no notice stands in the way and the window is gone when close()
        // returns; without it the notice is asked first, so close() gives false and the wait below
        // sees the window go.
        QCOMPARE(w.close(), ticked);
        QTRY_VERIFY(!w.controller);
        // Cancel gives 1 + 1 = 2 alerts, cancel with the tick stays at 1, and the row that also
        // saw the confirmation gives 2 + 1 = 3.
        QCOMPARE(w.dialogs.alerts.size(), shown.size() + (ticked ? 0 : 1));
    }

    // Nothing to keep running, or nothing linked: the window just closes.
    void closesWithoutNotice()
    {
        ScriptedHostClient client;
        // The link is attached, but no tab mirrors a host session, and that alone is enough to
        // leave the notice out.
        HostWindow unmirrored(&client, false);
        QVERIFY(unmirrored.close());
        QVERIFY(unmirrored.dialogs.alerts.isEmpty());

        ScriptedDialogPresenter dialogs;
        QPointer<QRVNWindowController> local = new QRVNWindowController;
        local->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!local);
        QVERIFY(dialogs.alerts.isEmpty());
    }

    // Against the scripted client: the request, a refusal, and a cancelled confirmation.
    void closeOnHostAnswers()
    {
        ScriptedHostClient client;
        HostWindow w(&client, true);
        // Cancel in the confirmation: nothing may be sent, which is checked before a reply is
        // queued for the second try.
        w.dialogs.buttons = {1};
        w.controller->closeProjectOnHost();
        QCOMPARE(w.messages(), QStringList{kConfirm});
        QCOMPARE(w.dialogs.alerts.first().buttons, (QStringList{"Close on Host", "Cancel"}));
        QCOMPARE(w.dialogs.alerts.first().informativeText,
                 QStringLiteral("Every agent of this project on the host stops — the crown and its workers included. "
                                "Their sessions are saved and come back the next time the project is opened. Pending "
                                "merge questions are declined."));
        QVERIFY(client.sent.isEmpty());

        // Queued before the request is made, so the scripted client has a failure ready when
        // "project.close" arrives.
        client.replies.push_back(ScriptedHostClient::failed(HostClient::RequestError::Kind::timedOut));
        w.dialogs.buttons = {0};
        w.controller->closeProjectOnHost();
        // Three alerts by now: the cancelled confirmation, the accepted one and the message about
        // the failure.
        QTRY_COMPARE(w.dialogs.alerts.size(), 3);
        QCOMPARE(client.sent.size(), 1);
        QCOMPARE(client.sent.first().method, QStringLiteral("project.close"));
        QCOMPARE(client.sent.first().params, (QJsonObject{{"path", "/srv/app"}}));
        QCOMPARE(w.dialogs.alerts.last().message, QStringLiteral("Could not close it on box"));
        const HostClient::RequestError timedOut{HostClient::RequestError::Kind::timedOut, {}};
        QCOMPARE(w.dialogs.alerts.last().informativeText, timedOut.localizedDescription());
        QVERIFY(w.controller);
        // A failed request must leave the window attached to its link, so that the owner can try
        // again.
        QCOMPARE(w.controller->sessionManager()->hostLink(), &w.link);
    }

    // A host notice becomes the owner's notification, its body led by the host's name.
    void hostNotice()
    {
        QStringList posted;
        // The sink is shared by the whole process and writes to a local list, so it is replaced by
        // an empty one before the test ends.
        NotificationManager::setOwnerNoticeSink([&posted](const QString &title, const QString &body, const QString &id) {
            posted << title << body << id;
        });
        ScriptedHostClient client;
        HostWindow w(&client, false);
        // Calls the handler that attachHost() installed on the link, as an arriving notice would;
        // detachHost() must take it off again.
        w.link.onNotice(QStringLiteral("Sign-in needed"), QStringLiteral("worker waits"), QStringLiteral("host-auth-1"));
        QCOMPARE(posted, (QStringList{"Sign-in needed", "box: worker waits", "host-auth-1"}));
        w.controller->detachHost();
        NotificationManager::setOwnerNoticeSink({});
        QVERIFY(!w.link.onNotice);
    }

    // A restart the host reports before this window began any shows in its restart panel.
    void hostRestartReachesPanel()
    {
        ScriptedHostClient client;
        HostWindow w(&client, true);
        const QUuid crown = QUuid::createUuid();
        QVERIFY(w.controller->restartCrownPanel()->isHidden());
        // The crown's id is a fresh one that belongs to no tab here, written without braces and in
        // capitals. The status text must reach the panel's label unchanged.
        w.link.receiveCrownRestart({{"crown", crown.toString(QUuid::WithoutBraces).toUpper()},
                                    {"project", "/srv/app"},
                                    {"phase", "waiting"},
                                    {"status", "Корона подводит итоги — 5с…"}});
        QVERIFY(!w.controller->restartCrownPanel()->isHidden());
        QCOMPARE(w.controller->restartCrownPanel()->statusLabel()->text(), QStringLiteral("Корона подводит итоги — 5с…"));
        w.controller->detachHost();
        QVERIFY(!w.link.onCrownRestart);
    }

    // A real host: File ▸ Close Project on Host… closes the project there and the window
    // without the keep-running notice; a stopped host leaves both open.
    void closeOnRealHost()
    {
        QTemporaryDir dir;
        const QString repo = dir.path() + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(repo));
        QCOMPARE(GitRepoFixture::git(repo, {QStringLiteral("init")}).exitCode, 0);
        auto host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        const QUuid id = RemoteHost::localHostID();
        HostClient *client = HostClientPool::shared().acquire(id);
        QTRY_COMPARE_WITH_TIMEOUT(client->state(), HostClient::State::connected, 10000);
        // Turns the asynchronous request into a blocking one. Without an answer in ten seconds the
        // result carries an error, so a silent host fails the check instead of hanging the test.
        const auto ask = [client](const QString &method, const QJsonObject &params) {
            std::optional<HostClient::Reply> got;
            client->request(method, params, std::nullopt, [&got](const HostClient::Reply &reply) { got = reply; });
            QTest::qWaitFor([&got] { return got.has_value(); }, 10000);
            return got.value_or(HostClient::Reply{std::nullopt, HostClient::RequestError{}});
        };
        QVERIFY(!ask(QStringLiteral("project.open"), {{"path", repo}}).error);
        const auto open = [&ask] {
            return ask(QStringLiteral("projects.list"), {}).result.value_or(QJsonValue()).toObject().value("projects").toArray().size();
        };
        QCOMPARE(open(), 1);

        {
            HostWindow w(client, true, repo, id);
            QMenuBar bar;
            QRVNMainMenu menu(&bar);
            // The window is never shown, so the call that normally follows its activation is made
            // by hand before the menu works out which items are enabled.
            w.controller->windowDidBecomeKey();
            menu.validateMenuItems();
            QVERIFY(menu.closeProjectOnHostItem()->isEnabled());
            w.dialogs.buttons = {0};
            menu.closeProjectOnHostItem()->trigger();
            // One confirmation is the only alert expected: after the host agrees, the window
            // closes by itself and the keep-running notice is not asked, though a tab mirrors a
            // host session.
            QTRY_VERIFY_WITH_TIMEOUT(!w.controller, 10000);
            QCOMPARE(w.messages(), QStringList{QStringLiteral("Close app on box?")});
            QCOMPARE(open(), 0);
        }

        // The host keeps no project of this test past it.
        HostWindow w(client, true, repo, id);
        QVERIFY2(host->stop(), qPrintable(host->log()));
        // The client has to notice the lost connection first, so that the request below is made
        // while it is known to be down.
        QTRY_VERIFY_WITH_TIMEOUT(client->state() != HostClient::State::connected, 10000);
        w.dialogs.buttons = {0};
        w.controller->closeProjectOnHost();
        QTRY_COMPARE_WITH_TIMEOUT(w.dialogs.alerts.size(), 2, 10000);
        QCOMPARE(w.dialogs.alerts.last().message, QStringLiteral("Could not close it on box"));
        // Only checked for being there, as the wording depends on how the connection failed.
        QVERIFY(!w.dialogs.alerts.last().informativeText.isEmpty());
        QVERIFY(w.controller);
        HostClientPool::shared().release(id);
    }
};

QRVN_TEST(HostWindowGlueTest)
} // namespace TestFile_HostWindowGlueTest

#include "HostWindowGlueTest.moc"
