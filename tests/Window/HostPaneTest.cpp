/*
 * Drives a real window controller and its terminal pane through a HostProjectLink whose client is
 * scripted, then compares what the pane shows with what the client was asked to send. HostWindow
 * wires these together; a test changes the client's state or queues replies, calls the pane or
 * triggers a menu action, and reads the banner, the alerts and the recorded requests. Replies must
 * be queued before the call that uses them, and their effects arrive through the event loop, so
 * results of an answer are waited for. The hosts window, URL opener, dialogs and probe cache are
 * replaced or filled per test, and the shared cache is cleared between tests.
 */
#include "CrownSessionPickerOverlay.h"
#include "HeadlessTab.h"
#include "HostUpdateUnderWay.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/RemoteHost.h"
#include "Remote/RemoteHostReportCache.h"
#include "RecordingOpener.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "ShownToolTip.h"
#include "TestRegistry.h"

#include <QAction>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

namespace TestFile_HostPaneTest {
// A window mirroring a host-mode project: what its pane asks of the host, the host's "+"
// menu, crowning there, and the connection banner, against a scripted host client.
namespace {
using State = HostClient::State;
using Kind = HostClient::RequestError::Kind;
// Function pointers keep the reply tables short, but a call through a pointer has no default
// arguments. That is why the rows below write failed(Kind::timedOut, {}) with an explicit empty
// message.
constexpr auto ok = &ScriptedHostClient::ok;
constexpr auto failed = &ScriptedHostClient::failed;

// One fixed id ties the pieces together: the link's remote project, the stored probe report, a
// running update and the expected "update:" strings must name the same host to meet.
const QUuid kHostID = QUuid::fromString(QStringLiteral("{3f0c2a9e-7b1d-4e5f-8a6b-9c0d1e2f3a4b}"));

// Takes the place of the shared hosts window for as long as it lives and writes down what it is
// asked to do. Construct it before the action that may open the window. The destructor clears the
// shared pointer, which would otherwise point at a dead stack object in the next test.
class RecordingHostsWindow : public QRVNRemoteHostsWindow
{
public:
    // Calls in the order they came, one string each: present() with no host and no intro gives
    // "present:-:-", and updateHost() gives "update:", the id with braces, then ":box".
    QStringList calls;
    // The widget passed to the latest updateHost() call, null before the first. bannerButton()
    // compares it with the project window.
    QWidget *over = nullptr;
    RecordingHostsWindow() { QRVNRemoteHostsWindow::setShared(this); }
    ~RecordingHostsWindow() override { QRVNRemoteHostsWindow::setShared(nullptr); }
    void present(const std::optional<QUuid> &selecting, const std::optional<QString> &intro) override
    {
        // The arg() overload taking both values replaces the markers in one pass, so a percent
        // sign inside the intro is not taken for another marker.
        calls << QStringLiteral("present:%1:%2").arg(selecting ? selecting->toString() : QStringLiteral("-"),
                                                      intro.value_or(QStringLiteral("-")));
    }
    void updateHost(const QUuid &hostID, QWidget *window, const QString &hostName) override
    {
        calls << QStringLiteral("update:%1:%2").arg(hostID.toString(), hostName);
        over = window;
    }
};

// A project window whose manager mirrors a project kept by host mode on "box".
struct HostWindow
{
    // Member order matters here. The manager and pane are read from the controller, so it has to
    // be initialised before them, and the link is destroyed before the client it points to. The
    // controller is a plain pointer because the destructor deletes it by hand while link and
    // client still exist.
    ScriptedHostClient client;
    HostProjectLink link;
    QRVNWindowController *controller = new QRVNWindowController;
    SessionManager *manager = controller->sessionManager();
    QRVNTerminalPane *pane = controller->terminalPane();

    // Starts from a healthy link, connected and synced with no build relation set, for which the
    // banner stays hidden. Attaching comes last, so the window first meets the link in that state.
    // Pass false to shape the link before the window sees it, or to test the moment of attaching
    // itself.
    explicit HostWindow(bool attach = true)
    {
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        link.setRemote(RemoteProject{kHostID, QStringLiteral("/srv/app")});
        link.setSynced(true);
        client.setState(State::connected);
        manager->setRemoteProject(link.remote());
        if (attach)
            controller->attachHost(&link);
    }
    // The window is told it is closing before it is deleted, and both happen before the members
    // go, since mirrored sessions hold the address of the link. The controller must not be null
    // here; a test that deletes it early has to put another in its place.
    ~HostWindow()
    {
        controller->windowWillClose();
        delete controller;
    }

    // What the window asked the host, less the transcript reads of a mirrored crown's chat,
    // which follows its transcript by itself.
    QStringList asked() const
    {
        // The transcript reads come at moments a test does not choose, so counting them would make
        // the comparisons depend on timing. Tests that have no mirrored crown yet use
        // client.methods() directly.
        QStringList methods = client.methods();
        methods.removeAll(QStringLiteral("session.transcript"));
        return methods;
    }

    // Adds a tab bound to this window's link, which is what makes it count as the host's; a tab
    // added by addHeadlessTab alone counts as local. A session waits for a sign-in when
    // authStalled is true, and loginURL may still be empty then: the host knows of the wait but
    // has no page yet.
    Session *mirrored(const QString &name, SessionRole role, std::optional<QString> loginURL = std::nullopt,
                      bool authStalled = false)
    {
        return addHeadlessTab(*manager, name, QStringLiteral("claude"), role, true, [&](Session &s) {
            // The binding is filled in completely by the inner lambda before the session receives
            // it, so the session is not given a half-set one with the login address still to come.
            s.setHostBinding([&] {
                HostSessionBinding binding{&link};
                binding.info.authStalled = authStalled;
                binding.info.loginURL = loginURL;
                return binding;
            }());
        });
    }
};

// Builds the answer to "session.create" for one new session, with a fresh id per call so that two
// answers become two tabs. Its project path, /home/me/app, differs from the /srv/app the link was
// given; createOnHostSendsTheFields() uses that difference to see which path the next request
// carries.
QJsonObject sessionRecord(const QString &name, const QString &role)
{
    return {{QStringLiteral("session"),
             QJsonObject{{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                         {QStringLiteral("name"), name},
                         {QStringLiteral("role"), role},
                         {QStringLiteral("agent"), QStringLiteral("claude")},
                         {QStringLiteral("project"), QStringLiteral("/home/me/app")}}}};
}

// One line per menu item: its title, its data as role/agent ("∅" for no agent), "off"
// when disabled; "--" for a separator.
QStringList describe(const QMenu &menu)
{
    // Turns a menu into lines that a test can compare whole, so a missing, extra or misplaced item
    // fails as surely as a wrong title. A disabled Codex item reads "New Codex Session
    // [plain/codex] off".
    QStringList lines;
    for (const QAction *action : menu.actions()) {
        if (action->isSeparator()) {
            lines << QStringLiteral("--");
            continue;
        }
        QString line = action->text();
        // Items without data, such as "Remote Hosts…" or "Go to Crown (lead)", get no brackets.
        // The shell item carries a list of one word and becomes "Shell on box [shell]".
        if (action->data().isValid()) {
            QStringList words;
            for (const QVariant &word : action->data().toList())
                words << (word.isValid() ? word.toString() : QStringLiteral("∅"));
            line += QStringLiteral(" [") + words.join(QLatin1Char('/')) + QLatin1Char(']');
        }
        // The mark goes on after the data, which is why the off() helper in hostMenu_data() can
        // simply append it to a finished line.
        if (!action->isEnabled())
            line += QStringLiteral(" off");
        lines << line;
    }
    return lines;
}

// Finds a top-level action by its exact title, ellipsis and host name included, and returns null
// when there is none. Submenus are not searched.
QAction *item(const QMenu &menu, const QString &title)
{
    for (QAction *action : menu.actions()) {
        if (action->text() == title)
            return action;
    }
    return nullptr;
}

// A "crown.history" answer whose parts can be told apart. The agent is claude, although the tests
// ask for codex, so the resumed agent shows where it came from. Of the two entries conv-live is
// also in the live list, while conv-open is in the open list without being an entry, so the picker
// can be seen to take each list as it came.
QJsonObject historyReply()
{
    return {{QStringLiteral("agent"), QStringLiteral("claude")},
            {QStringLiteral("entries"),
             QJsonArray{QJsonObject{{QStringLiteral("session_id"), QStringLiteral("conv-old")},
                                    {QStringLiteral("transcript_path"), QStringLiteral("/home/me/.claude/projects/app/conv-old.jsonl")}},
                        QJsonObject{{QStringLiteral("session_id"), QStringLiteral("conv-live")},
                                    {QStringLiteral("transcript_path"), QStringLiteral("/home/me/.claude/projects/app/conv-live.jsonl")}}}},
            {QStringLiteral("live"), QJsonArray{QStringLiteral("conv-live")}},
            {QStringLiteral("open"), QJsonArray{QStringLiteral("conv-open")}}};
}
}

class HostPaneTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this after every test function and every data row. The cache is shared by the
    // process: a codex-only report left behind by hostMenu() would turn "Crown with Codex on box"
    // into "Crown This Project on box", and hostItemSends() would not find its item.
    void cleanup() { RemoteHostReportCache::shared().clear(); }

    // Every situation of the banner: its text, its one button, the login page it offers
    // and the tooltip. A login page is offered only when a browser may safely open it.
    void banner_data()
    {
        // False leaves the link unattached, though it is otherwise set up as in the connected row,
        // so an empty banner there comes from the missing attachment alone.
        QTest::addColumn<bool>("linked");
        // Enum values travel as int and are cast back in the test; for the relation this leaves -1
        // free to mean that it was not set.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("stateText");
        QTest::addColumn<bool>("synced");
        QTest::addColumn<int>("relation"); // -1: not known
        // The step an update is on, or empty when none runs. The expected text wraps it in the
        // host name and the progress: "Copying quorvane" becomes "box: Copying quorvane… (3/7)".
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("projectError");
        QTest::addColumn<QString>("signIn"); // "": nobody waits; "-": waits without a page; else the page
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("button"); // "": hidden
        QTest::addColumn<QString>("loginURL");
        QTest::addColumn<QString>("toolTip");

        // The expected texts below contain "box" and "lead" literally. They have to change
        // together with the host name set by HostWindow and the session name used in banner().
        const int same = int(HostProjectLink::BuildRelation::same);
        const QString offline = QStringLiteral("box offline — reconnecting. Work continues on the host.");
        const QString waiting = QStringLiteral("🔒 lead on box is waiting for a sign-in. Open the login page here, sign "
                                               "in, and paste the code into its tab if the CLI asks for one.");
        const QString noPage = QStringLiteral("🔒 lead on box needs a sign-in — type /login in its tab; the link will show here.");
        // Returns a pointer because a lambda with a deduced return type would return the row by
        // value, and QTestData cannot be copied. The rows dereference it before streaming their
        // columns.
        auto row = [](const char *name) { return &QTest::newRow(name); };

        *row("no link") << false << int(State::connected) << "" << true << same << "" << "" << "" << "" << "" << "" << "";
        *row("connected and current") << true << int(State::connected) << "" << true << same << "" << "" << "" << "" << ""
                                      << "" << "";
        *row("offline with a reason") << true << int(State::offline) << "ssh: connection refused" << true << same << ""
                                      << "" << "" << offline + "  (ssh: connection refused)" << "Reconnect" << ""
                                      << offline + "  (ssh: connection refused)";
        *row("offline without a reason") << true << int(State::offline) << "" << true << same << "" << "" << "" << offline
                                         << "Reconnect" << "" << offline;
        *row("idle") << true << int(State::idle) << "" << false << -1 << "" << "" << "" << "Connecting to box…"
                     << "Reconnect" << "" << "Connecting to box…";
        *row("connecting") << true << int(State::connecting) << "" << false << -1 << "" << "" << ""
                           << "Connecting to box…" << "Reconnect" << "" << "Connecting to box…";
        *row("version mismatch") << true << int(State::versionMismatch) << "protocol 3, this app 4" << true << same << ""
                                 << "" << ""
                                 << "box runs an incompatible Quorvane (protocol 3, this app 4). Update both sides to the same version."
                                 << "Reconnect" << ""
                                 << "box runs an incompatible Quorvane (protocol 3, this app 4). Update both sides to the same version.";
        *row("host mode not running") << true << int(State::hostUnavailable) << "no socket" << false << -1 << "" << ""
                                      << ""
                                      << "Quorvane host mode is not running on box: no socket. Install it with the button, or use + ▸ Remote terminal (tmux)."
                                      << "Install / Update" << ""
                                      << "Quorvane host mode is not running on box: no socket. Install it with the button, or use + ▸ Remote terminal (tmux).";
        *row("connected to an older build") << true << int(State::connected) << "" << true
                                            << int(HostProjectLink::BuildRelation::older) << "" << "" << ""
                                            << "box runs an older Quorvane build — update it to match this app."
                                            << "Install / Update" << ""
                                            << "box runs an older Quorvane build — update it to match this app.";
        *row("project error") << true << int(State::connected) << "" << true << same << "" << "no such folder /srv/app"
                              << "" << "box: no such folder /srv/app" << "" << "" << "box: no such folder /srv/app";
        *row("syncing") << true << int(State::connected) << "" << false << -1 << "" << "" << "" << "Syncing with box…"
                        << "" << "" << "Syncing with box…";
        *row("update under way, client down") << true << int(State::offline) << "" << true << same
                                              << "Copying quorvane" << "" << "" << "box: Copying quorvane… (3/7)"
                                              << "Reconnect" << "" << "box: Copying quorvane… (3/7)";
        *row("update under way, client up") << true << int(State::connected) << "" << true << same
                                            << "Writing the service" << "" << "" << "box: Writing the service… (3/7)"
                                            << "" << "" << "box: Writing the service… (3/7)";
        *row("sign-in, https page") << true << int(State::connected) << "" << true << same << "" << ""
                                    << "https://login.example.com/device?code=AB-12" << waiting << "Open Login Page"
                                    << "https://login.example.com/device?code=AB-12"
                                    << waiting + "\nhttps://login.example.com/device?code=AB-12";
        *row("sign-in, http to localhost") << true << int(State::connected) << "" << true << same << "" << ""
                                           << "http://localhost:54545/callback?state=x" << waiting << "Open Login Page"
                                           << "http://localhost:54545/callback?state=x"
                                           << waiting + "\nhttp://localhost:54545/callback?state=x";
        *row("sign-in, http to 127.0.0.1") << true << int(State::connected) << "" << true << same << "" << ""
                                           << "http://127.0.0.1:8976/" << waiting << "Open Login Page"
                                           << "http://127.0.0.1:8976/" << waiting + "\nhttp://127.0.0.1:8976/";
        *row("sign-in, http to ::1") << true << int(State::connected) << "" << true << same << "" << ""
                                     << "http://[::1]:8976/cb" << waiting << "Open Login Page" << "http://[::1]:8976/cb"
                                     << waiting + "\nhttp://[::1]:8976/cb";
        *row("sign-in, no page yet") << true << int(State::connected) << "" << true << same << "" << "" << "-" << noPage
                                     << "" << "" << noPage;
        *row("sign-in, connecting") << true << int(State::connecting) << "" << false << -1 << "" << ""
                                    << "https://login.example.com/x" << "Connecting to box…" << "Reconnect" << ""
                                    << "Connecting to box…";
        *row("sign-in while offline") << true << int(State::offline) << "" << true << same << "" << ""
                                      << "https://login.example.com/x" << offline << "Reconnect" << "" << offline;
        // Refused pages: the text and the full address stay, the button does not.
        *row("refused: file URL") << true << int(State::connected) << "" << true << same << "" << ""
                                  << "file:///home/me/.ssh/id_ed25519" << waiting << "" << ""
                                  << waiting + "\nfile:///home/me/.ssh/id_ed25519";
        *row("refused: file URL naming a host") << true << int(State::connected) << "" << true << same << "" << ""
                                                << "file://localhost/etc/passwd" << waiting << "" << ""
                                                << waiting + "\nfile://localhost/etc/passwd";
        *row("refused: custom scheme") << true << int(State::connected) << "" << true << same << "" << ""
                                       << "x-terminal-emulator://run?cmd=sh" << waiting << "" << ""
                                       << waiting + "\nx-terminal-emulator://run?cmd=sh";
        *row("refused: http to another host") << true << int(State::connected) << "" << true << same << "" << ""
                                              << "http://login.example.com/device" << waiting << "" << ""
                                              << waiting + "\nhttp://login.example.com/device";
        *row("refused: http to a look-alike of localhost") << true << int(State::connected) << "" << true << same << ""
                                                           << "" << "http://localhost.example.com/cb" << waiting << ""
                                                           << "" << waiting + "\nhttp://localhost.example.com/cb";
        *row("refused: https without a host") << true << int(State::connected) << "" << true << same << "" << ""
                                              << "https:///device" << waiting << "" << "" << waiting + "\nhttps:///device";
    }
    // The rows fix an order of precedence. A client that is down outranks a waiting sign-in, so no
    // login page is offered while offline. A running update replaces the text but not the need for
    // a connection: "Reconnect" stays while the client is offline and the button disappears once
    // it is connected.
    void banner()
    {
        QFETCH(bool, linked);
        QFETCH(int, state);
        QFETCH(QString, stateText);
        QFETCH(bool, synced);
        QFETCH(int, relation);
        QFETCH(QString, update);
        QFETCH(QString, projectError);
        QFETCH(QString, signIn);
        QFETCH(QString, text);
        QFETCH(QString, button);
        QFETCH(QString, loginURL);
        QFETCH(QString, toolTip);

        // Built unattached, so that the link already has its state, sync, relation and error when
        // the window first sees it. The fixture's own connected and synced values are overwritten
        // on the next lines.
        HostWindow w(false);
        w.client.setState(State(state), stateText);
        w.link.setSynced(synced);
        if (relation >= 0)
            w.link.setHostBuildRelation(HostProjectLink::BuildRelation(relation));
        // An optional, so that the update exists only in the rows that name a step and then lasts
        // until the checks at the end of the function. Created inside the if it would be gone
        // before the banner is read.
        std::optional<HostUpdateUnderWay> underWay;
        if (!update.isEmpty())
            underWay.emplace(kHostID, update);
        if (!projectError.isEmpty())
            w.link.setProjectError(projectError);
        if (linked)
            w.controller->attachHost(&w.link);
        // An empty column adds no session at all. A dash adds one that is stalled without an
        // address, and anything else is passed on as the address just as written, including those
        // the banner must refuse.
        if (!signIn.isEmpty())
            w.mirrored(QStringLiteral("lead"), SessionRole::plain,
                       signIn == QLatin1String("-") ? std::nullopt : std::optional<QString>(signIn), true);
        // Asks for the banner once everything is in place, so the table tests only how the state
        // maps to the banner. That the pane also refreshes without being asked is left to
        // bannerFollowsTheLink().
        w.pane->updateHostBanner();

        QRVNTerminalPane *pane = w.pane;
        QCOMPARE(pane->hostBannerLabel()->text(), text);
        // Hiding and height go together: a banner without text is hidden and may take 0 pixels,
        // one with text is limited to 24.
        QCOMPARE(pane->hostBannerView()->isHidden(), text.isEmpty());
        QCOMPARE(pane->hostBannerView()->maximumHeight(), text.isEmpty() ? 0 : 24);
        QCOMPARE(shownToolTip(pane->hostBannerLabel()->toolTip()), toolTip);
        // A missing address is turned into an empty QUrl, whose string is empty, so a row without
        // an offered page simply expects "". The refused rows expect that too, even though their
        // address is in the tooltip.
        QCOMPARE(pane->hostBannerLoginURL().value_or(QUrl()).toString(), loginURL);
        // With the whole banner hidden the button cannot be seen, so its state is left open. In
        // the same way its title matters only while it is shown.
        if (!text.isEmpty()) {
            QCOMPARE(pane->hostBannerButton()->isHidden(), button.isEmpty());
            if (!button.isEmpty())
                QCOMPARE(pane->hostBannerButton()->text(), button);
        }
    }

    // The one button: the login page when one is offered, installing or updating host
    // mode when that is the link's action, otherwise a reconnect.
    void bannerButton_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("relation");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("signIn");
        // The one thing the click may cause, in the words of the recorders: "open:" with the
        // address, "update:" with host id and name, or "reconnect".
        QTest::addColumn<QString>("effect");

        // Has to match what RecordingHostsWindow::updateHost() writes. Both sides use toString()
        // with its default braces, so the strings agree.
        const QString update = QStringLiteral("update:") + kHostID.toString() + QStringLiteral(":box");
        const int same = int(HostProjectLink::BuildRelation::same);
        QTest::newRow("sign-in page") << int(State::connected) << same << "" << "https://login.example.com/d"
                                      << "open:https://login.example.com/d";
        QTest::newRow("offline") << int(State::offline) << same << "" << "" << "reconnect";
        QTest::newRow("version mismatch") << int(State::versionMismatch) << same << "" << "" << "reconnect";
        QTest::newRow("host mode not running") << int(State::hostUnavailable) << -1 << "" << "" << update;
        // Uses a newer host build where the banner table uses an older one; either difference
        // leads to the same button.
        QTest::newRow("another build") << int(State::connected) << int(HostProjectLink::BuildRelation::newer) << ""
                                       << "" << update;
        QTest::newRow("update under way, client down") << int(State::offline) << same << "Copying quorvane" << ""
                                                       << "reconnect";
        // The address is known but the connection comes first, so the click must reconnect and
        // must not open the page.
        QTest::newRow("sign-in page while offline") << int(State::offline) << same << "" << "https://login.example.com/d"
                                                    << "reconnect";
    }
    // Each situation is set up after the window is attached and updateHostBanner() is not called
    // here, so the click also depends on the banner having followed the changes.
    void bannerButton()
    {
        QFETCH(int, state);
        QFETCH(int, relation);
        QFETCH(QString, update);
        QFETCH(QString, signIn);
        QFETCH(QString, effect);

        // Both recorders exist before the window and outlive it, so whatever the window asks of
        // them, up to its closing, is caught instead of opening a browser or a real hosts window.
        RecordingOpener opener;
        RecordingHostsWindow hosts;
        HostWindow w;
        w.client.setState(State(state));
        if (relation >= 0)
            w.link.setHostBuildRelation(HostProjectLink::BuildRelation(relation));
        std::optional<HostUpdateUnderWay> underWay;
        if (!update.isEmpty())
            underWay.emplace(kHostID, update);
        if (!signIn.isEmpty())
            w.mirrored(QStringLiteral("lead"), SessionRole::plain, signIn, true);

        QPushButton *button = w.pane->hostBannerButton();
        // click() works on a hidden button as well, as long as it is enabled. Without these two
        // checks the test could pass with a button the user has no way to press.
        QVERIFY(!w.pane->hostBannerView()->isHidden());
        QVERIFY(!button->isHidden());
        button->click();

        // Gathers the three recorders into one list. Comparing it with a single entry proves both
        // that the expected effect happened once and that no other did: for the offline row there
        // are no opened addresses, no window calls and one reconnect, giving just "reconnect".
        QStringList effects;
        for (const QUrl &url : std::as_const(opener.opened))
            effects << QStringLiteral("open:") + url.toString();
        effects += hosts.calls;
        for (int i = 0; i < w.client.reconnects; ++i)
            effects << QStringLiteral("reconnect");
        QCOMPARE(effects, QStringList{effect});
        // The update must be presented over the project window the click came from.
        if (!hosts.calls.isEmpty())
            QCOMPARE(hosts.over, w.controller->window());
    }

    // The banner follows the link by itself: the client's state, the sync, the host's
    // build, a mirrored session waiting for a sign-in, and the link going away.
    void bannerFollowsTheLink()
    {
        // The client is already offline, but without an attached link the pane has nothing to
        // report, so the banner stays hidden until attachHost().
        HostWindow w(false);
        w.client.setState(State::offline, QStringLiteral("timeout"));
        QRVNTerminalPane *pane = w.pane;
        QVERIFY(pane->hostBannerView()->isHidden());
        w.controller->attachHost(&w.link);
        QCOMPARE(w.link.manager(), w.manager);
        QVERIFY(!pane->hostBannerView()->isHidden());
        QCOMPARE(pane->hostBannerButton()->text(), QStringLiteral("Reconnect"));

        w.client.setState(State::connecting);
        QCOMPARE(pane->hostBannerLabel()->text(), QStringLiteral("Connecting to box…"));
        // The sync is withdrawn before the client connects. The fixture had left it true, and a
        // connected, synced link shows no banner, so the syncing text would not appear.
        w.link.setSynced(false);
        w.client.setState(State::connected);
        QCOMPARE(pane->hostBannerLabel()->text(), QStringLiteral("Syncing with box…"));
        QVERIFY(pane->hostBannerButton()->isHidden());
        w.link.setSynced(true);
        QVERIFY(pane->hostBannerView()->isHidden());

        Session *lead = w.mirrored(QStringLiteral("lead"), SessionRole::plain, QStringLiteral("https://login.example.com/d"), true);
        QVERIFY(!pane->hostBannerView()->isHidden());
        QCOMPARE(pane->hostBannerButton()->text(), QStringLiteral("Open Login Page"));
        // A differing build outranks the waiting sign-in: text and button change, and the login
        // page is no longer offered although the session is still stalled.
        w.link.setHostBuildRelation(HostProjectLink::BuildRelation::newer);
        QCOMPARE(pane->hostBannerLabel()->text(), QStringLiteral("box runs a newer Quorvane build — update it to match this app."));
        QCOMPARE(pane->hostBannerButton()->text(), QStringLiteral("Install / Update"));
        QVERIFY(!pane->hostBannerLoginURL());
        // The relation goes back to same before the session is closed. Otherwise the build notice
        // would keep the banner up and the last check could not show that closing the session
        // removes the sign-in notice.
        w.link.setHostBuildRelation(HostProjectLink::BuildRelation::same);
        w.manager->closeSession(w.manager->sessions().indexOf(lead));
        QVERIFY(pane->hostBannerView()->isHidden());

        // Brings the banner back, so that detaching has something to hide.
        w.client.setState(State::offline);
        QVERIFY(!pane->hostBannerView()->isHidden());
        w.controller->detachHost();
        QVERIFY(pane->hostBannerView()->isHidden());
        QVERIFY(!w.manager->hostLink());
        // The client still exists and still changes state after the detach. This checks that such
        // a change no longer reaches the pane, since hostUnavailable would show a banner on an
        // attached window.
        w.client.setState(State::hostUnavailable, QStringLiteral("gone"));
        QVERIFY(pane->hostBannerView()->isHidden());

        // A link destroyed while attached leaves no banner behind.
        auto *brief = new HostProjectLink;
        // The second link shares the client, which is in hostUnavailable by now, so its banner is
        // up as soon as it is attached.
        brief->setClient(&w.client);
        brief->setHostName(QStringLiteral("other"));
        w.controller->attachHost(brief);
        QVERIFY(!pane->hostBannerView()->isHidden());
        // Deleted without detaching first, so the window has to notice by itself. Hiding may take
        // a turn of the event loop, hence the waiting check.
        delete brief;
        QTRY_VERIFY(pane->hostBannerView()->isHidden());
    }

    // The host's "+" menu: its agents come from the host's last probe, its crown items
    // from the crownable ones or the host crown already there, and nothing can be
    // created while the client is not connected.
    void hostMenu_data()
    {
        // "never" and an empty list are different inputs: the first stores no report, the second
        // stores one that names no tools. Both must offer every agent, because neither says which
        // one is there.
        QTest::addColumn<QStringList>("probe"); // "never": not probed
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("hostCrown");
        QTest::addColumn<QStringList>("items");

        // These items need no connection to the host, so no row passes them through off().
        const QStringList tail{"--", "Remote Terminal (tmux)…", "Remote Hosts…"};
        // Agents appear in this order whatever the order of the probe: the row that reports grok
        // before claude still lists Claude Code first.
        const QStringList allAgents{"New Claude Code Session [plain/claude]", "New Codex Session [plain/codex]",
                                    "New Grok Build Session [plain/grok]", "Shell on box [shell]"};
        const QStringList threeCrowns{"Crown with Claude Code on box [crown/claude]", "Crown with Codex on box [crown/codex]",
                                      "Crown with Grok Build on box [crown/grok]"};
        // Works on its own copy of the list, so the shared lists stay as they are. Separators are
        // kept out of the calls because describe() does not mark them as off.
        auto off = [](QStringList lines) {
            for (QString &line : lines)
                line += QStringLiteral(" off");
            return lines;
        };

        QTest::newRow("never probed") << QStringList{"never"} << int(State::connected) << false
                                      << threeCrowns + QStringList{"Duty Watcher [duty/claude]", "--"} + allAgents + tail;
        // With a single crownable agent the crown item drops the agent from its title but keeps it
        // in its data. The duty watcher stays with claude even though the probe found only codex.
        QTest::newRow("one tool") << QStringList{"codex"} << int(State::connected) << false
                                  << QStringList{"Crown This Project on box [crown/codex]", "Duty Watcher [duty/claude]",
                                                 "--", "New Codex Session [plain/codex]", "Shell on box [shell]"}
                                         + tail;
        QTest::newRow("two crownable agents") << QStringList{"grok", "claude"} << int(State::connected) << false
                                              << QStringList{"Crown with Claude Code on box [crown/claude]",
                                                             "Crown with Grok Build on box [crown/grok]",
                                                             "Duty Watcher [duty/claude]", "--",
                                                             "New Claude Code Session [plain/claude]",
                                                             "New Grok Build Session [plain/grok]", "Shell on box [shell]"}
                                                     + tail;
        QTest::newRow("probe found none of the tools") << QStringList{} << int(State::connected) << false
                                                       << threeCrowns + QStringList{"Duty Watcher [duty/claude]", "--"}
                                                              + allAgents + tail;
        // An existing host crown replaces the whole group of crown items with one that leads to
        // it; that item has no role data.
        QTest::newRow("existing host crown") << QStringList{"never"} << int(State::connected) << true
                                             << QStringList{"Go to Crown (lead)", "Duty Watcher [duty/claude]", "--"}
                                                    + allAgents + tail;
        QTest::newRow("offline client") << QStringList{"never"} << int(State::offline) << false
                                        << off(threeCrowns + QStringList{"Duty Watcher [duty/claude]"})
                                               + QStringList{"--"} + off(allAgents) + tail;
        // While connecting even "Go to Crown" is disabled, although the crown's tab is already in
        // this window. The agent list is still cut down to the probed codex.
        QTest::newRow("connecting, existing crown") << QStringList{"codex"} << int(State::connecting) << true
                                                    << off({"Go to Crown (lead)", "Duty Watcher [duty/claude]"})
                                                           + QStringList{"--"}
                                                           + off({"New Codex Session [plain/codex]", "Shell on box [shell]"})
                                                           + tail;
    }
    void hostMenu()
    {
        QFETCH(QStringList, probe);
        QFETCH(int, state);
        QFETCH(bool, hostCrown);
        QFETCH(QStringList, items);

        // The report has to be in the cache before the menu is made, as the menu reads the host's
        // tools from there. cleanup() removes it after the row.
        if (probe != QStringList{"never"}) {
            RemoteHostReport report;
            for (const QString &name : probe)
                report.tools << RemoteHostReport::Tool{name, QStringLiteral("/usr/bin/") + name, std::nullopt};
            RemoteHostReportCache::shared().store(kHostID, report);
        }
        HostWindow w;
        w.client.setState(State(state));
        // A local crown is not the host's: only a mirrored one counts.
        addHeadlessTab(*w.manager, QStringLiteral("local crown"), QStringLiteral("claude"), SessionRole::orchestrator);
        if (hostCrown)
            w.mirrored(QStringLiteral("lead"), SessionRole::orchestrator);

        // The "+" button's menu is the host's in a host-linked window.
        std::unique_ptr<QMenu> menu(w.pane->makeNewTabMenu());
        QCOMPARE(describe(*menu), items);
        // Building the menu must not ask the host anything; it works from the cached report and
        // from the tabs already here.
        QVERIFY(w.asked().isEmpty());
    }

    // Each create item asks the host for exactly its role and agent, and nothing more.
    void hostItemSends_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QJsonObject>("params");
        QTest::newRow("crown with Codex") << "Crown with Codex on box"
                                          << QJsonObject{{"project", "/srv/app"}, {"role", "crown"}, {"agent", "codex"}};
        QTest::newRow("duty watcher") << "Duty Watcher"
                                      << QJsonObject{{"project", "/srv/app"}, {"role", "duty"}, {"agent", "claude"}};
        QTest::newRow("plain Grok") << "New Grok Build Session"
                                    << QJsonObject{{"project", "/srv/app"}, {"role", "plain"}, {"agent", "grok"}};
        // A shell has no agent, so its request leaves the key out instead of sending it empty.
        QTest::newRow("shell") << "Shell on box" << QJsonObject{{"project", "/srv/app"}, {"role", "shell"}};
    }
    void hostItemSends()
    {
        QFETCH(QString, title);
        QFETCH(QJsonObject, params);
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        // No report is stored for this test, so the menu holds the items of an unprobed host,
        // among them one crown item per agent.
        std::unique_ptr<QMenu> menu(w.pane->hostNewTabMenu(w.link));
        QAction *action = item(*menu, title);
        QVERIFY(action);
        action->trigger();
        // The request goes out within trigger(), so it can be checked at once; only the answer has
        // to be waited for. Waiting for the alert also makes sure that it lands in this test's
        // presenter and not in a later test.
        QCOMPARE(w.client.methods(), QStringList{"session.create"});
        QCOMPARE(w.client.sent.first().params, params);
        QTRY_COMPARE(dialogs.alerts.size(), qsizetype(1)); // the empty scripted answer
    }

    // The single crown item with no crownable agent leaves the agent to the host; items
    // whose data is not a role word do nothing.
    void hostItemData()
    {
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        QAction noAgent;
        // An invalid second value means no agent. The request then has no "agent" key, which
        // leaves the choice to the host.
        noAgent.setData(QVariantList{QStringLiteral("crown"), QVariant()});
        w.pane->hostNewItem(&noAgent);
        QCOMPARE(w.client.sent.size(), 1);
        QCOMPARE(w.client.sent.first().params, (QJsonObject{{"project", "/srv/app"}, {"role", "crown"}}));

        // Three kinds of bad data: a bare string instead of a list, a list whose first value is a
        // number, and an empty list. The number matters because QVariant would convert 3 to the
        // text "3", which could then go out as a role.
        QAction notAList, notAWord, empty;
        notAList.setData(QStringLiteral("crown"));
        notAWord.setData(QVariantList{3, QStringLiteral("claude")});
        empty.setData(QVariantList{});
        for (const QAction *bad : {&notAList, &notAWord, &empty})
            w.pane->hostNewItem(bad);
        // A null action, as when no action sent the signal, is ignored too. The count stays at the
        // one request made above.
        w.pane->hostNewItem(nullptr);
        QCOMPARE(w.client.sent.size(), 1);
    }

    // createOnHost sends exactly the given fields; the host's answer becomes the active
    // tab (a crown stays a crown here), the shown file gives way to it.
    void createOnHostSendsTheFields()
    {
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        w.pane->setSelectedFile(QStringLiteral("/srv/app/README.md"));
        w.client.replies.push_back(ok(sessionRecord(QStringLiteral("lead"), QStringLiteral("crown"))));
        // A past conversation to continue. Its two fields go out under other names, as "resume"
        // and "transcript_path".
        const CrownSessionEntry entry{QStringLiteral("conv-7"), QStringLiteral("/home/me/.claude/projects/app/conv-7.jsonl")};
        w.pane->createOnHost(QStringLiteral("crown"), QStringLiteral("codex"), QStringLiteral("lead"), entry);
        // Checked before the event loop runs, so the file is dropped when the session is asked for
        // and not when the answer comes.
        QVERIFY(!w.pane->selectedFile());
        QCOMPARE(w.client.sent.first().params, (QJsonObject{{"project", "/srv/app"},
                                                            {"role", "crown"},
                                                            {"agent", "codex"},
                                                            {"name", "lead"},
                                                            {"resume", "conv-7"},
                                                            {"transcript_path", "/home/me/.claude/projects/app/conv-7.jsonl"}}));
        QTRY_COMPARE(w.manager->sessions().size(), qsizetype(1));
        Session *lead = w.manager->sessions().first();
        QCOMPARE(w.manager->activeSession(), lead);
        // The host's role words are mapped to this window's roles: "crown" becomes orchestrator
        // here and "shell" becomes plain further down.
        QCOMPARE(lead->role(), SessionRole::orchestrator);
        QCOMPARE(w.pane->tabViews().size(), qsizetype(1));
        QVERIFY(dialogs.alerts.isEmpty());

        // The host path learnt from the answer is the project from now on; the menu now
        // goes to the crown instead of making another.
        w.client.replies.push_back(ok(sessionRecord(QStringLiteral("sh"), QStringLiteral("shell"))));
        w.pane->openTerminalTab();
        QCOMPARE(w.client.sent.last().params, (QJsonObject{{"project", "/home/me/app"}, {"role", "shell"}}));
        QTRY_COMPARE(w.manager->sessions().size(), qsizetype(2));
        QCOMPARE(w.manager->sessions().last()->role(), SessionRole::plain);
        std::unique_ptr<QMenu> menu(w.pane->hostNewTabMenu(w.link));
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("Go to Crown (lead)"));
        // The shell was added after the crown, so the trigger has to bring the window back to the
        // first tab. It sends no create request, as the count of two below confirms.
        item(*menu, QStringLiteral("Go to Crown (lead)"))->trigger();
        QCOMPARE(w.manager->activeSession(), lead);
        // The window's file tree lists and watches the host's folders, and
        // shown mirrors stream their terminals; neither is the pane's own asking.
        const auto paneRequests = [&w] {
            // Takes the streaming requests off the total by name. With two creates, one "fs.list"
            // and one "session.attach" asked() has four entries, and four less two leaves the
            // pane's own two.
            qsizetype count = w.asked().size();
            for (const char *streaming : {"fs.list", "fs.watch", "session.resize", "session.attach", "session.detach"})
                count -= w.asked().count(QLatin1String(streaming));
            return count;
        };
        QCOMPARE(paneRequests(), 2);

        // Without a host link nothing is asked and nothing starts here.
        w.controller->detachHost();
        // After the detach the call must neither ask the host nor fall back to starting a session
        // on this computer. The tabs mirrored earlier stay, so the number of sessions is still
        // two.
        w.pane->createOnHost(QStringLiteral("plain"), QStringLiteral("claude"));
        QCOMPARE(paneRequests(), 2);
        QCOMPARE(w.manager->sessions().size(), qsizetype(2));
    }

    // A failed "session.create" says so on the window, with the error's own text, and
    // creates nothing here.
    void createOnHostFails_data()
    {
        QTest::addColumn<HostClient::Reply>("reply");
        QTest::addColumn<QString>("info");
        // Only an error of the host's own brings its text along. For a timeout or a lost
        // connection the message is empty and the alert has to supply the wording itself.
        QTest::newRow("host's own error") << failed(Kind::host, QStringLiteral("project /srv/app is not open"))
                                          << "project /srv/app is not open";
        QTest::newRow("timed out") << failed(Kind::timedOut, {}) << "the host did not answer in time";
        QTest::newRow("offline") << failed(Kind::offline, {}) << "not connected to the host";
        // A successful reply without a session record still counts as a failure, because there is
        // nothing to mirror.
        QTest::newRow("answer without a session") << ok({{QStringLiteral("existing"), true}})
                                                  << "malformed answer from the host";
    }
    void createOnHostFails()
    {
        QFETCH(HostClient::Reply, reply);
        QFETCH(QString, info);
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        w.client.replies.push_back(reply);
        // In a host-linked window this call, too, goes to the host, with the plain role and the
        // given agent, and does not start the agent here.
        w.pane->newSessionForAgent(QStringLiteral("codex"));
        QCOMPARE(w.client.sent.first().params, (QJsonObject{{"project", "/srv/app"}, {"role", "plain"}, {"agent", "codex"}}));
        QTRY_COMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("Could not start it on box"));
        QCOMPARE(dialogs.alerts.first().informativeText, info);
        QCOMPARE(dialogs.alerts.first().style, DialogPresenter::Style::warning);
        QVERIFY(w.manager->sessions().isEmpty());
    }

    // A pane outside a project window has no picker: the crown is asked for at once.
    void crownWithoutWindow()
    {
        ScriptedDialogPresenter dialogs;
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        link.setRemote(RemoteProject{kHostID, QStringLiteral("/srv/app")});
        SessionManager manager;
        // There is no window controller to attach the link, so the manager is given it directly.
        manager.setHostLink(&link);
        SessionManager *previous = SessionManager::current();
        // The pane is built without being handed a manager, so this one is made current around it.
        // The former one is put back after the pane is gone and before the local manager goes out
        // of scope; otherwise the current pointer would be left dangling for later tests.
        SessionManager::setCurrent(&manager);
        {
            QRVNTerminalPane pane;
            pane.crownOnHost(link, QStringLiteral("codex"));
        }
        SessionManager::setCurrent(previous);
        // "crown.history" is absent from the list: with no picker to show the past conversations,
        // they are not looked up.
        QCOMPARE(client.methods(), QStringList{"session.create"});
        QCOMPARE(client.sent.first().params, (QJsonObject{{"project", "/srv/app"}, {"role", "crown"}, {"agent", "codex"}}));
    }

    // No past conversation on the host, or no answer about them: a new crown at once,
    // without the picker.
    void crownWithoutHistory_data()
    {
        QTest::addColumn<HostClient::Reply>("history");
        QTest::newRow("no past conversation")
            << ok({{QStringLiteral("agent"), QStringLiteral("codex")}, {QStringLiteral("entries"), QJsonArray{}}});
        QTest::newRow("host error") << failed(Kind::host, QStringLiteral("unknown agent"));
        QTest::newRow("timed out") << failed(Kind::timedOut, {});
        // Here "entries" is a string where a list belongs. It is treated like an empty history, so
        // a bad answer does not keep the user from crowning.
        QTest::newRow("unreadable answer") << ok({{QStringLiteral("entries"), QStringLiteral("none")}});
    }
    void crownWithoutHistory()
    {
        QFETCH(HostClient::Reply, history);
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        w.client.replies.push_back(history);
        w.pane->newOrchestratorSession(QStringLiteral("codex"));
        // The history question goes out alone. "session.create" may follow only after its answer,
        // which is why the next comparison waits.
        QCOMPARE(w.client.methods(), QStringList{"crown.history"});
        QCOMPARE(w.client.sent.first().params, (QJsonObject{{"project", "/srv/app"}, {"agent", "codex"}}));
        QTRY_COMPARE(w.client.methods(), (QStringList{"crown.history", "session.create"}));
        QCOMPARE(w.client.sent.last().params, (QJsonObject{{"project", "/srv/app"}, {"role", "crown"}, {"agent", "codex"}}));
        QVERIFY(w.controller->crownSessionPicker()->isHidden());
    }

    // With past conversations the window's picker offers them as the host listed them;
    // a past one resumes with the agent that wrote it, a new one uses the agent asked for.
    void crownPicker_data()
    {
        // Row 0 of the picker is the new conversation and the past ones follow it, so row 1 is
        // entries[0], conv-old.
        QTest::addColumn<int>("row"); // -1: dismissed
        QTest::addColumn<QJsonObject>("params");
        QTest::newRow("past conversation")
            << 1
            << QJsonObject{{"project", "/srv/app"},
                           {"role", "crown"},
                           {"agent", "claude"},
                           {"resume", "conv-old"},
                           {"transcript_path", "/home/me/.claude/projects/app/conv-old.jsonl"}};
        QTest::newRow("new conversation") << 0 << QJsonObject{{"project", "/srv/app"}, {"role", "crown"}, {"agent", "codex"}};
        // Empty parameters mean that no create request may be sent at all.
        QTest::newRow("dismissed") << -1 << QJsonObject{};
    }
    void crownPicker()
    {
        QFETCH(int, row);
        QFETCH(QJsonObject, params);
        ScriptedDialogPresenter dialogs;
        HostWindow w;
        w.client.replies.push_back(ok(historyReply()));
        // Asks for codex while the history belongs to claude, so the agent in the final request
        // shows which of the two was used.
        w.pane->newOrchestratorSession(QStringLiteral("codex"));
        CrownSessionPickerOverlay *picker = w.controller->crownSessionPicker();
        QTRY_VERIFY(!picker->isHidden());
        QCOMPARE(picker->entries.size(), qsizetype(2));
        QCOMPARE(picker->entries.first().sessionID, QStringLiteral("conv-old"));
        QCOMPARE(picker->openSessionIDs, QSet<QString>{QStringLiteral("conv-open")});
        QCOMPARE(picker->liveSessionIDs, QSet<QString>{QStringLiteral("conv-live")});
        // The picker is labelled with the path on the host, and deleting is off because the listed
        // transcripts are the host's files.
        QCOMPARE(picker->historyDir, QStringLiteral("/srv/app"));
        QVERIFY(!picker->allowsDelete);
        QVERIFY(!picker->showingAll);
        // The new conversation is selected to begin with, so nothing is resumed without a
        // deliberate choice.
        QCOMPARE(picker->selectedIndex, 0);

        if (row >= 0)
            picker->activate(row);
        else
            picker->finish(std::nullopt);
        QVERIFY(picker->isHidden());
        if (params.isEmpty()) {
            // Gives an unwanted request time to appear before the list is checked.
            QTest::qWait(20);
            QCOMPARE(w.client.methods(), QStringList{"crown.history"});
            return;
        }
        QCOMPARE(w.client.methods(), (QStringList{"crown.history", "session.create"}));
        QCOMPARE(w.client.sent.last().params, params);
    }

    // The window closing while the host looks up its history: the answer is dropped.
    void crownAnswerAfterWindowClosed()
    {
        ScriptedDialogPresenter dialogs;
        auto w = std::make_unique<HostWindow>();
        // Refers to a member of the fixture, which stays alive to the end of the test. Only the
        // controller is deleted early, so the requests can still be read afterwards.
        ScriptedHostClient &client = w->client;
        client.replies.push_back(ok(historyReply()));
        w->pane->newOrchestratorSession(std::nullopt);
        // With no agent given, the question carries just the project and the host decides whose
        // history to list.
        QCOMPARE(client.sent.first().params, (QJsonObject{{"project", "/srv/app"}}));
        // A QPointer turns null when the pane is destroyed, which proves that the pane is really
        // gone before the answer is delivered.
        QPointer<QRVNTerminalPane> pane(w->pane);
        w->controller->windowWillClose();
        delete w->controller;
        w->controller = nullptr;
        QVERIFY(!pane);
        // Runs the event loop so that the pending answer arrives with no pane left. It must not
        // start a crown, raise an alert or touch the deleted pane. The fixture's own pane and
        // manager pointers are stale from here on and must not be used.
        QTest::qWait(20);
        QCOMPARE(client.methods(), QStringList{"crown.history"});
        QVERIFY(dialogs.alerts.isEmpty());
        w->controller = new QRVNWindowController; // for the fixture's own closing
    }

    // The crown action of a host-linked window goes to the host's crown when there is
    // one, hidden or not; only a mirrored crown counts.
    void crownActionRevealsHostCrown()
    {
        HostWindow w;
        Session *local = addHeadlessTab(*w.manager, QStringLiteral("local"), QStringLiteral("claude"), SessionRole::orchestrator);
        Session *lead = w.mirrored(QStringLiteral("lead"), SessionRole::orchestrator);
        // A dismissal time marks the tab as hidden. Going to the crown has to clear it as well as
        // switch, or the active tab would be one that is not shown.
        lead->setDismissedAt(QDateTime::currentDateTimeUtc());
        // The local crown is made active first. It has the same role, so ending up on lead shows
        // that the binding to the host decides and not the role alone.
        w.manager->switchTo(w.manager->sessions().indexOf(local));
        w.pane->newOrchestratorSession(QStringLiteral("codex"));
        QCOMPARE(w.manager->activeSession(), lead);
        QVERIFY(!lead->dismissedAt());
        QVERIFY(w.asked().isEmpty());

        w.manager->switchTo(w.manager->sessions().indexOf(local));
        lead->setDismissedAt(QDateTime::currentDateTimeUtc());
        // The same journey through the menu's own handler, from the same start: local tab active
        // and the host's crown dismissed again.
        w.pane->hostGoToCrown();
        QCOMPARE(w.manager->activeSession(), lead);
    }

    // "Remote Terminal (tmux)…" and "Remote Hosts…" stay usable while the host is away.
    void fixedItemsWhileOffline()
    {
        ScriptedDialogPresenter dialogs;
        // Queued before the menu is used, because the alert takes its answer from this list when
        // it is shown. The value is the index of the button, counted from 0.
        dialogs.buttons.push_back(1); // "Cancel" to "No remote hosts yet"
        RecordingHostsWindow hosts;
        HostWindow w;
        w.client.setState(State::offline);
        std::unique_ptr<QMenu> menu(w.pane->hostNewTabMenu(w.link));
        item(*menu, QStringLiteral("Remote Hosts…"))->trigger();
        // Opened from the menu, the hosts window gets neither a host to select nor an
        // introduction, which the recorder writes as two dashes.
        QCOMPARE(hosts.calls, QStringList{"present:-:-"});
        item(*menu, QStringLiteral("Remote Terminal (tmux)…"))->trigger();
        QCOMPARE(dialogs.alerts.size(), qsizetype(1));
        QCOMPARE(dialogs.alerts.first().message, QStringLiteral("No remote hosts yet"));
        QVERIFY(w.asked().isEmpty());
    }
};

QRVN_TEST(HostPaneTest)
} // namespace TestFile_HostPaneTest

#include "HostPaneTest.moc"
