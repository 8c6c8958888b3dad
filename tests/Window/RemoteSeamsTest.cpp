#include "FakeTool.h"
#include "HostUpdateUnderWay.h"
#include "Remote/HostProjectLink.h"
#include "Remote/HostWorkspaceMirror.h"
#include "Remote/LocalHostPresence.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/QRVNRemoteProjectEmptyView.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteSessionSpec.h"
#include "ScriptedHostClient.h"
#include "Session.h"
#include "SessionManager.h"
#include "SessionPersistence.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <deque>

namespace TestFile_RemoteSeamsTest {
namespace {
// Short names for building scripted replies: ok() wraps a result object, failed() an error kind
// and its text. Replies are queued before the request that is to receive them.
constexpr auto ok = &ScriptedHostClient::ok;
constexpr auto failed = &ScriptedHostClient::failed;

// Written in lower case, which lets historyAndClose() show that outgoing ids are upper-cased and
// remoteDialogAndSpec() that the tmux name is lower-case again.
const QString kSessionID = QStringLiteral("7a1e0d2c-5b6f-4c8e-9a3b-1f2e3d4c5b6a");

// Runs a program to its end, for up to 30 s, and gives back only its exit code as text; what it
// prints is not looked at.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::number(process.exitCode());
}
}

class RemoteSeamsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row is one state of the link with the banner and button action it must lead to. The
    // first row combines an offline client with a running update and so fixes which of the two is
    // shown.
    void banner_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("stateText");
        QTest::addColumn<QString>("update");     // the running step of an update; empty: none
        QTest::addColumn<QString>("projectError");
        QTest::addColumn<bool>("synced");
        QTest::addColumn<int>("relation");       // -1: not known
        QTest::addColumn<QString>("banner");     // empty: none
        QTest::addColumn<QString>("action");     // "update", "reconnect" or empty
        using S = HostClient::State;
        using R = HostProjectLink::BuildRelation;
        // The row passes only the text of the step; the 3/7 in the expected banner is not one of
        // its inputs.
        QTest::newRow("update running wins, no action")
            << int(S::offline) << "x" << "Copying quorvane" << "" << false << -1
            << "mini: Copying quorvane… (3/7)" << "";
        // A reason is appended in brackets after two spaces; the next row shows that an empty
        // reason leaves out the brackets as well.
        QTest::newRow("offline with reason") << int(S::offline) << "ssh: timeout" << "" << "" << false << -1
                                             << "mini offline — reconnecting. Work continues on the host.  (ssh: timeout)"
                                             << "reconnect";
        QTest::newRow("offline without reason") << int(S::offline) << "" << "" << "" << false << -1
                                                << "mini offline — reconnecting. Work continues on the host."
                                                << "reconnect";
        // Here the action is an update, since the client reached no host mode to reconnect to.
        QTest::newRow("host mode missing")
            << int(S::hostUnavailable) << "no socket" << "" << "" << false << -1
            << "Quorvane host mode is not running on mini: no socket. Install it with the button, or use + ▸ Remote "
               "terminal (tmux)."
            << "update";
        QTest::newRow("version mismatch") << int(S::versionMismatch) << "protocol 3 vs 4" << "" << "" << false << -1
                                          << "mini runs an incompatible Quorvane (protocol 3 vs 4). Update both sides "
                                             "to the same version."
                                          << "reconnect";
        QTest::newRow("idle") << int(S::idle) << "" << "" << "" << false << -1 << "Connecting to mini…" << "reconnect";
        QTest::newRow("connecting") << int(S::connecting) << "" << "" << "" << false << -1 << "Connecting to mini…"
                                    << "reconnect";
        // The row is marked as synced, so the project's error is the only thing left to report,
        // and no action is offered for it.
        QTest::newRow("project error") << int(S::connected) << "" << "" << "not a folder" << true << -1
                                       << "mini: not a folder" << "";
        QTest::newRow("syncing") << int(S::connected) << "" << "" << "" << false << -1 << "Syncing with mini…" << "";
        QTest::newRow("older host build") << int(S::connected) << "" << "" << "" << true << int(R::older)
                                          << "mini runs an older Quorvane build — update it to match this app."
                                          << "update";
        // "Unknown" is a relation that was actually set, and it asks for an update just as "older"
        // does. The -1 of other rows means that banner() sets no relation at all.
        QTest::newRow("unknown host build") << int(S::connected) << "" << "" << "" << true << int(R::unknown)
                                            << "mini runs an unknown build — update it to match this app."
                                            << "update";
        // The one row without a banner: the client is connected, the project synced, no error is
        // set and the builds are equal.
        QTest::newRow("connected and current") << int(S::connected) << "" << "" << "" << true << int(R::same) << ""
                                               << "";
    }
    void banner()
    {
        QFETCH(int, state);
        QFETCH(QString, stateText);
        QFETCH(QString, update);
        QFETCH(QString, projectError);
        QFETCH(bool, synced);
        QFETCH(int, relation);
        QFETCH(QString, banner);
        QFETCH(QString, action);
        HostClient client;
        client.setState(HostClient::State(state), stateText, 5);
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("mini"));
        link.setRemote(RemoteProject{QUuid::createUuid(), QStringLiteral("/srv/app")});
        link.setSynced(synced);
        // Declared outside the if so that it still lives when the banner is read below; a local
        // inside the block would be gone by then. It is tied to the host id of the link's remote,
        // so setRemote() has to come first.
        std::optional<HostUpdateUnderWay> underWay;
        if (!update.isEmpty())
            underWay.emplace(link.remote()->hostID, update);
        if (!projectError.isEmpty())
            link.setProjectError(projectError);
        if (relation >= 0)
            link.setHostBuildRelation(HostProjectLink::BuildRelation(relation));
        // A missing banner is compared as an empty string, the same way the rows write it.
        QCOMPARE(link.bannerText().value_or(QString()), banner);
        const auto got = link.bannerAction();
        QCOMPARE(!got ? QString()
                      : *got == HostProjectLink::BannerAction::updateHost ? QStringLiteral("update")
                                                                           : QStringLiteral("reconnect"),
                 action);
    }

    // The first mirrored tab waiting for a sign-in names the banner; tabs of another
    // link do not count.
    void signInBanner()
    {
        SessionManager manager;
        HostProjectLink link, other;
        link.setHostName(QStringLiteral("mini"));
        link.setManager(&manager);
        QVERIFY(!link.authBannerText());
        // Registers a tab bound to the given link, with the two sign-in fields as the host would
        // report them. Neither flag asks the manager for more than the registration, so the tabs
        // keep the order in which they are added.
        auto addTab = [&](const QString &name, HostProjectLink *owner, bool stalled, std::optional<QString> url) {
            auto *session = new Session(name, std::nullopt, AgentRegistry::defaultProvider());
            session->setHostBinding([&] {
                HostSessionBinding binding{owner};
                binding.info.authStalled = stalled;
                binding.info.loginURL = url;
                return binding;
            }());
            manager.registerSession(session, false, false);
        };
        // The first tab is stalled but belongs to the other link, and the second belongs to this
        // link but is not stalled. That leaves "alpha" as the first match, and having no login
        // address it gets the text about /login.
        addTab(QStringLiteral("elsewhere"), &other, true, QStringLiteral("https://x"));
        addTab(QStringLiteral("calm"), &link, false, std::nullopt);
        addTab(QStringLiteral("alpha"), &link, true, std::nullopt);
        QCOMPARE(*link.authBannerText(),
                 QStringLiteral("🔒 alpha on mini needs a sign-in — type /login in its tab; the link will show here."));
        // Index 2 is "alpha", after "elsewhere" at 0 and "calm" at 1. With it gone, "beta" becomes
        // the first stalled tab of this link, and its address switches the banner to the other
        // wording.
        manager.closeSession(2);
        addTab(QStringLiteral("beta"), &link, true, QStringLiteral("https://login.example/x"));
        QCOMPARE(*link.authBannerText(),
                 QStringLiteral("🔒 beta on mini is waiting for a sign-in. Open the login page here, sign in, and paste "
                                "the code into its tab if the CLI asks for one."));
        QCOMPARE(link.authNeed()->loginURL, std::optional<QString>(QStringLiteral("https://login.example/x")));
    }

    // "session.create" carries only the given fields; a good answer becomes the active
    // mirrored tab, a bad one the malformed-answer error.
    void createSessionOnHost()
    {
        SessionManager manager;
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        link.setManager(&manager);
        // Only the remote's directory is known at this point, so the first request names
        // "/srv/app" as its project.
        link.setRemote(RemoteProject{RemoteHost::localHostID(), QStringLiteral("/srv/app")});

        client.replies.push_back(ok({{QStringLiteral("session"),
                                      QJsonObject{{QStringLiteral("id"), kSessionID},
                                                  {QStringLiteral("name"), QStringLiteral("crown")},
                                                  {QStringLiteral("project"), QStringLiteral("/home/me/app")}}}}));
        std::optional<HostProjectLink::Result<Session *>> result;
        link.createSession(QStringLiteral("crown"), QStringLiteral("codex"), std::nullopt, QStringLiteral("feat"),
                           CrownSessionEntry{QStringLiteral("conv-1"), QStringLiteral("/t/1.jsonl")},
                           [&](const auto &r) { result = r; });
        // The callback must not run inside createSession(); the result appears only after the
        // event loop has turned.
        QVERIFY(!result);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(client.sent.first().method, QStringLiteral("session.create"));
        // The name was passed as nullopt and therefore has no key, rather than an empty or null
        // value. The one history entry supplies two keys, "resume" from its id and
        // "transcript_path" from its file.
        QCOMPARE(client.sent.first().params,
                 (QJsonObject{{"project", "/srv/app"},
                              {"role", "crown"},
                              {"agent", "codex"},
                              {"worktree_branch", "feat"},
                              {"resume", "conv-1"},
                              {"transcript_path", "/t/1.jsonl"}}));
        QVERIFY(result->value && !result->error);
        Session *session = *result->value;
        // The local tab takes over the id given by the host, so both sides name the session alike.
        QCOMPARE(session->id(), QUuid::fromString(kSessionID));
        QCOMPARE(session->name(), QStringLiteral("crown"));
        QCOMPARE(manager.activeSession(), session);
        QCOMPARE(session->hostBinding()->link.data(), &link);
        // The path comes from the "project" field of the answer, not from the directory the remote
        // was set up with.
        QCOMPARE(link.hostPath(), std::optional<QString>(QStringLiteral("/home/me/app")));

        // The host path now known, it is what the next request names.
        client.replies.push_back(ok({{QStringLiteral("session"), QJsonObject{{QStringLiteral("id"), 3}}}}));
        result.reset();
        link.createSession(QStringLiteral("plain"), std::nullopt, QStringLiteral("n"), std::nullopt, std::nullopt,
                           [&](const auto &r) { result = r; });
        // The id in this answer is the number 3 instead of a string. That is enough to make the
        // answer malformed, and the count below shows that no second tab was made from it.
        QTRY_VERIFY(result.has_value());
        QCOMPARE(client.sent.last().params,
                 (QJsonObject{{"project", "/home/me/app"}, {"role", "plain"}, {"name", "n"}}));
        QCOMPARE(result->error->localizedDescription(), QStringLiteral("malformed answer from the host"));
        QCOMPARE(manager.sessions().size(), 1);

        client.replies.push_back(failed(HostClient::RequestError::Kind::host, QStringLiteral("no such agent")));
        result.reset();
        link.createSession(QStringLiteral("plain"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           [&](const auto &r) { result = r; });
        QTRY_VERIFY(result.has_value());
        // An error reported by the host keeps its own wording on the way to the caller.
        QCOMPARE(result->error->localizedDescription(), QStringLiteral("no such agent"));
    }

    // A reply that arrives after the link went away calls nothing.
    void goneLinkCallsNothing()
    {
        ScriptedHostClient client;
        // Allocated on the heap so that it can be deleted between sending the request and the
        // arrival of the answer.
        auto *link = new HostProjectLink;
        link->setClient(&client);
        bool called = false;
        link->closeSession(QUuid::fromString(kSessionID), [&](auto) { called = true; });
        delete link;
        QTest::qWait(50); // the scripted answer is already queued for the next turn
        // The request did go out, so the missing call is due to the deleted link and not to a
        // request that was never made.
        QCOMPARE(client.sent.size(), 1);
        QVERIFY(!called);
    }

    // Shows how a history answer is read field by field, what is skipped in it and what its gaps
    // become, and then what closing a session sends.
    void historyAndClose()
    {
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        // With the host path set directly, no remote is needed for the requests below.
        link.setHostPath(QStringLiteral("/p"));
        // The answer mixes good and bad items: the second entry has no session_id, and "open"
        // contains a number among its strings. The size of 5,000,000,000 bytes does not fit in 32
        // bits.
        client.replies.push_back(ok({{"agent", "claude"},
                                     {"entries", QJsonArray{QJsonObject{{"session_id", "a"},
                                                                        {"transcript_path", "/a"},
                                                                        {"last_activity", 1765800000.25},
                                                                        {"bytes", 5000000000.0},
                                                                        {"title", "Fix the build"},
                                                                        {"message_count", 42},
                                                                        {"partial", true}},
                                                            QJsonObject{{"transcript_path", "/no-id"}},
                                                            QJsonObject{{"session_id", "bare"}}}},
                                     {"live", QJsonArray{"a"}},
                                     {"open", QJsonArray{"b", 7}}}));
        std::optional<HostProjectLink::Result<HostCrownHistory>> history;
        link.crownHistory(QStringLiteral("claude"), [&](const auto &r) { history = r; });
        QTRY_VERIFY(history.has_value());
        QCOMPARE(client.sent.last().params, (QJsonObject{{"project", "/p"}, {"agent", "claude"}}));
        // Three entries were sent, and the one without an id is dropped without failing the rest.
        QCOMPARE(history->value->entries.size(), 2);
        // The time arrives as seconds with a fraction and is kept to the millisecond:
        // 1765800000.25 s becomes 1765800000250 ms.
        const CrownSessionEntry full{"a", "/a", QDateTime::fromMSecsSinceEpoch(1765800000250, Qt::UTC),
                                     5000000000, "Fix the build", 42, true};
        QCOMPARE(history->value->entries.first(), full);
        // An entry with only its id dates from 1970 and counts nothing.
        const CrownSessionEntry bare{"bare", "", QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), 0, "", 0, false};
        QCOMPARE(history->value->entries.last(), bare);
        QCOMPARE(history->value->live, QSet<QString>{QStringLiteral("a")});
        // The 7 is not a string and is left out of the set.
        QCOMPARE(history->value->open, QSet<QString>{QStringLiteral("b")});

        // An answer without entries is an empty history, not a failure.
        client.replies.push_back(ok({{"agent", "codex"}}));
        history.reset();
        link.crownHistory(std::nullopt, [&](const auto &r) { history = r; });
        QTRY_VERIFY(history.has_value());
        QVERIFY(!history->error);
        QVERIFY(history->value->entries.isEmpty());
        // No agent was asked for, so the name can only come from the answer.
        QCOMPARE(history->value->agent, QStringLiteral("codex"));

        client.replies.push_back(ok({}));
        // The outer optional tells whether the callback ran, the inner one whether it carried an
        // error. A successful close is therefore an outer value holding an empty inner one.
        std::optional<std::optional<HostClient::RequestError>> closed;
        link.closeSession(QUuid::fromString(kSessionID), [&](auto e) { closed = e; });
        QTRY_VERIFY(closed.has_value());
        QCOMPARE(client.sent.last().method, QStringLiteral("session.close"));
        QCOMPARE(client.sent.last().params, (QJsonObject{{"session", kSessionID.toUpper()}})); // ids go out upper-case
        QVERIFY(!closed->has_value());
    }

    // The client of this build never connects: a request fails offline, later.
    void nullClientAnswersOffline()
    {
        HostClient client;
        HostProjectLink link;
        link.setClient(&client);
        std::optional<std::optional<HostClient::RequestError>> closed;
        link.closeSession(QUuid::fromString(kSessionID), [&](auto e) { closed = e; });
        // Even a failure that is known at once is delivered later, so a caller sees the same order
        // of events as with a real answer.
        QVERIFY(!closed);
        QTRY_VERIFY(closed.has_value());
        QCOMPARE((*closed)->localizedDescription(), QStringLiteral("not connected to the host"));
        client.reconnectNow(); // logs once, never throws
    }

    // The rows give the answer's fields as the host sends them, with the content in base64, and
    // fix how the bytes are turned into text.
    void readFile_data()
    {
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("text"); // "<none>" for no text
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("truncated");
        QTest::addColumn<bool>("binary");
        // The bytes are 68 C3 A9: two characters but three bytes. Without a "size" field, the size
        // is the number of decoded bytes.
        QTest::newRow("utf-8") << QJsonObject{{"data", QString::fromLatin1(QByteArray("h\xc3\xa9").toBase64())}}
                               << "hé" << qint64(3) << false << false;
        // E9 at the end is no complete UTF-8 character, and nothing before it shows the text to be
        // UTF-8, so the bytes are read as Latin-1 even though the file was truncated.
        QTest::newRow("latin-1 fallback")
            << QJsonObject{{"data", QString::fromLatin1(QByteArray("caf\xe9").toBase64())}, {"truncated", true}}
            << "café" << qint64(4) << true << false;
        // The host cuts at a byte count: a character cut in two is left out, not read as Latin-1.
        QTest::newRow("truncated inside a UTF-8 character")
            << QJsonObject{{"data", QString::fromLatin1(QByteArray("h\xc3\xa9 \xe2\x82").toBase64())},
                           {"truncated", true}, {"size", 9000}}
            << "hé " << qint64(9000) << true << false;
        // C3 could be the first half of a cut character, but the bytes before it are plain ASCII
        // and do not point to UTF-8. It is kept as Ã.
        QTest::newRow("truncated plain text before a high byte stays Latin-1")
            << QJsonObject{{"data", QString::fromLatin1(QByteArray("abc\xc3").toBase64())}, {"truncated", true}}
            << "abcÃ" << qint64(4) << true << false;
        // The same kind of cut end in a file that is not truncated means that the bytes are not
        // UTF-8, so the earlier pair C3 A9 turns into two characters as well.
        QTest::newRow("whole file ending in a cut character is Latin-1")
            << QJsonObject{{"data", QString::fromLatin1(QByteArray("h\xc3\xa9\xc3").toBase64())}}
            << "hÃ©Ã" << qint64(4) << false << false;
        // A binary file has no text at all, which the test keeps apart from an empty text; its
        // size is the one stated in the answer.
        QTest::newRow("binary") << QJsonObject{{"data", "AAEC"}, {"binary", true}, {"size", 9000}} << "<none>"
                                << qint64(9000) << false << true;
        // Undecodable data leads to an empty text of size 0 and not to an error.
        QTest::newRow("bad base64 is empty") << QJsonObject{{"data", "**notbase64**"}} << "" << qint64(0) << false
                                             << false;
    }
    void readFile()
    {
        QFETCH(QJsonObject, result);
        QFETCH(QString, text);
        QFETCH(qint64, size);
        QFETCH(bool, truncated);
        QFETCH(bool, binary);
        ScriptedHostClient client;
        HostProjectLink link;
        link.setClient(&client);
        link.setRemote(RemoteProject{RemoteHost::localHostID(), QStringLiteral("/srv/app")});

        // Before the host path is known nothing is sent.
        std::optional<HostWorkspaceMirror::ReadResult> read;
        link.workspace()->readFile(QStringLiteral("a.txt"), [&](const auto &r) { read = r; });
        // The refusal is given before readFile() returns, which is why the test reads it at once
        // instead of polling.
        QVERIFY(read && read->error && client.sent.isEmpty());

        link.setHostPath(QStringLiteral("/srv/app"));
        client.replies.push_back(ok(result));
        // Cleared so that the poll below waits for the new answer and does not pass on the earlier
        // error.
        read.reset();
        link.workspace()->readFile(QStringLiteral("a.txt"), [&](const auto &r) { read = r; });
        QTRY_VERIFY(read.has_value());
        QCOMPARE(client.sent.last().method, QStringLiteral("fs.read"));
        QCOMPARE(client.sent.last().params, (QJsonObject{{"project", "/srv/app"}, {"path", "a.txt"}}));
        // The marker separates a missing text from an empty one, which value_or(QString()) would
        // make equal.
        QCOMPARE(read->content->text.value_or(QStringLiteral("<none>")), text);
        QCOMPARE(read->content->size, size);
        QCOMPARE(read->content->truncated, truncated);
        QCOMPARE(read->content->binary, binary);
    }

    // Updates one view through its states in turn: no link, an offline link, a connected and
    // synced link, and at last a project whose host is not known.
    void emptyView()
    {
        QRVNRemoteProjectEmptyView view;
        QStringList clicked;
        view.onCrown = [&] { clicked << QStringLiteral("crown"); };
        view.onNewSession = [&] { clicked << QStringLiteral("tmux"); };
        const RemoteProject project{RemoteHost::localHostID(), QStringLiteral("/srv/app")};

        // Without a link the project can only be reached through a plain remote terminal, so the
        // two host-mode buttons are hidden. The title shows the last part of the path.
        view.update(project, nullptr);
        QCOMPARE(view.title()->text(), QStringLiteral("🌐 app"));
        QCOMPARE(view.detail()->text(), QStringLiteral("This computer (host mode):/srv/app"));
        // isHidden() is asked because the view itself is never shown; isVisible() would be false
        // for every child, whatever update() did.
        QVERIFY(view.crownButton()->isHidden() && view.agentButton()->isHidden());
        QCOMPARE(view.tmuxButton()->text(), QStringLiteral("New Remote Session…"));
        QVERIFY(view.status()->text().isEmpty());

        HostClient client;
        HostProjectLink link;
        link.setClient(&client);
        link.setHostName(QStringLiteral("This computer (host mode)"));
        client.setState(HostClient::State::offline);
        view.update(project, &link);
        // Offline, the host-mode buttons are there but cannot be pressed, and the status line
        // repeats the link's banner as the reason.
        QVERIFY(!view.crownButton()->isHidden() && !view.crownButton()->isEnabled());
        QCOMPARE(view.status()->text(), *link.bannerText());
        QCOMPARE(view.tmuxButton()->text(), QStringLiteral("Remote Terminal (tmux)…"));

        client.setState(HostClient::State::connected);
        // Being connected is not enough: until the project is synced the link still has a banner,
        // and the text about missing sessions would not be shown.
        link.setSynced(true);
        view.update(project, &link);
        QVERIFY(view.crownButton()->isEnabled() && view.agentButton()->isEnabled());
        QCOMPARE(view.status()->text(), QStringLiteral("No sessions on This computer (host mode) yet. They run there and "
                                                       "keep running with this computer closed."));
        view.crownButton()->click();
        view.agentButton()->click(); // left unset: does nothing
        view.tmuxButton()->click();
        // Two entries for three clicks: the agent button has no handler and leaves no trace.
        QCOMPARE(clicked, QStringList({"crown", "tmux"}));

        view.update(RemoteProject{QUuid::createUuid(), QStringLiteral("/x")}, nullptr);
        // A random id matches no saved host, so a general wording takes the place of the host's
        // name.
        QCOMPARE(view.detail()->text(), QStringLiteral("remote host:/x"));
    }

    // Reads the host's project list from a JSON file in a directory of the test's own; a file that
    // is absent or unreadable counts as no projects.
    void hostModeProjects()
    {
        const QString dir = TestHome::makeDir(QStringLiteral("host-projects"));
        QVERIFY(LocalHostPresence::projects(dir).isEmpty());
        QFile file(dir + QStringLiteral("/host_projects.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"projects": ["  /srv/a  ", "", 3, "/srv/b"]})");
        file.close();
        // Four items become three projects in file order: blanks around a path are trimmed, an
        // empty path turns into "~", and the number 3 is skipped.
        QList<RemoteProject> expected{{RemoteHost::localHostID(), QStringLiteral("/srv/a")},
                                      {RemoteHost::localHostID(), QStringLiteral("~")},
                                      {RemoteHost::localHostID(), QStringLiteral("/srv/b")}};
        QCOMPARE(LocalHostPresence::projects(dir), expected);
        // Truncate removes the earlier content, so that the file holds nothing but the broken
        // JSON.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{not json");
        file.close();
        QVERIFY(LocalHostPresence::projects(dir).isEmpty());
    }

    // A tool counts as installed when the report has a path for it, so "codex", listed without
    // one, is missing from the result.
    void probeReports()
    {
        const QUuid host = QUuid::createUuid();
        QVERIFY(!RemoteHostReportCache::shared().report(host));
        RemoteHostReport found;
        found.tools = {{QStringLiteral("claude"), QStringLiteral("/bin/claude"), std::nullopt},
                       {QStringLiteral("codex"), std::nullopt, std::nullopt},
                       {QStringLiteral("grok"), QStringLiteral("/bin/grok"), std::nullopt}};
        RemoteHostReportCache::shared().store(host, found);
        QCOMPARE(RemoteHostReportCache::shared().report(host)->installedAgentIDs({"claude", "codex", "grok"}),
                 QStringList({"claude", "grok"}));
        // The cache is shared by the whole process, so it is emptied for the tests that follow.
        RemoteHostReportCache::shared().clear();
    }

    // The dialog of this build calls nothing (as a cancelled one); a presenter a test
    // installs answers in its place, and the choice becomes the tab's spec.
    void remoteDialogAndSpec()
    {
        // The host's label consists of blanks only, which is why the spec further down must carry
        // the address "mini.local" as its name.
        const RemoteHost host{QUuid::fromString(QStringLiteral("{11111111-2222-4333-8444-555555555555}")),
                              QStringLiteral("  "), QStringLiteral("mini.local")};
        QRVNRemoteSessionDialog dialog({host}, QRVNRemoteSessionDialog::Mode::newSession,
                                       QRVNRemoteSessionDialog::Preset{host.id, QStringLiteral("/srv")});
        bool called = false;
        // This presenter never calls the completion it is given, and that is all a cancelled
        // dialog looks like to the caller.
        QRVNRemoteSessionDialog::setPresenter([](const QRVNRemoteSessionDialog &, QWidget *, auto) {}); // cancelled
        dialog.show(nullptr, [&](const auto &) { called = true; });
        QVERIFY(!called);

        // Answers at once with the dialog's own first host and preset directory, so the resulting
        // choice also shows that both reached the presenter.
        QRVNRemoteSessionDialog::setPresenter([](const QRVNRemoteSessionDialog &d, QWidget *, auto completion) {
            completion({d.hosts().first(), d.preset()->directory, QStringLiteral("claude"), QStringLiteral("claude")});
        });
        std::optional<QRVNRemoteSessionDialog::Choice> choice;
        dialog.show(nullptr, [&](const auto &c) { choice = c; });
        // The presenter is static and would otherwise answer for dialogs opened in later tests.
        QRVNRemoteSessionDialog::setPresenter({});
        QVERIFY(choice);
        const QUuid id = QUuid::fromString(kSessionID.toUpper());
        const RemoteSessionSpec spec = RemoteSessionSpec::make(*choice, id);
        // The id was parsed from upper-case text, yet the tmux session name is made with the
        // lower-case form.
        QCOMPARE(spec, (RemoteSessionSpec{host.id, QStringLiteral("mini.local"), QStringLiteral("/srv"),
                                          QStringLiteral("claude"), QStringLiteral("claude"),
                                          QStringLiteral("quorvane-") + kSessionID}));
    }

    // Swaps the shared hosts window for one that only records calls, and checks that callers going
    // through shared() reach it.
    void remoteHostsWindowFake()
    {
        struct Recording : QRVNRemoteHostsWindow
        {
            QStringList calls;
            void present(const std::optional<QUuid> &, const std::optional<QString> &intro) override
            {
                calls << QStringLiteral("present:") + intro.value_or(QStringLiteral("-"));
            }
        } fake;
        QRVNRemoteHostsWindow::setShared(&fake);
        QRVNRemoteHostsWindow::shared().present(std::nullopt, QStringLiteral("Add a host"));
        // Taken back before the comparison, because a failed QCOMPARE leaves the function and
        // would let the shared pointer outlive the local fake.
        QRVNRemoteHostsWindow::setShared(nullptr);
        QCOMPARE(fake.calls, QStringList({"present:Add a host"}));
        QRVNRemoteHostsWindow::shared().present(std::nullopt, std::nullopt); // the null: logs once
    }

    // A remote tab whose host entry is gone does not connect, but it is registered and
    // its spec reaches the window's own sessions file, so nothing the owner had is lost.
    void remoteTabIsKeptAndSaved()
    {
        const QString config = TestHome::makeDir(QStringLiteral("remote-tab-config"));
        // A store in a directory of its own, so that the file found below can only come from this
        // manager.
        SessionPersistence persistence(config);
        SessionManager manager;
        manager.setPersistence(&persistence);
        QCOMPARE(&manager.persistence(), &persistence);
        manager.setProjectDir(TestHome::makeDir(QStringLiteral("remote-tab-project")));
        const QUuid id = QUuid::createUuid();
        // The host id is freshly made and matches no saved host, which is the situation of a tab
        // whose host entry was removed.
        const RemoteSessionSpec spec{QUuid::createUuid(), QStringLiteral("mini"), QStringLiteral("/srv"),
                                     QStringLiteral("codex"), QStringLiteral("codex"),
                                     QStringLiteral("quorvane-") + id.toString(QUuid::WithoutBraces)};
        Session *session = manager.createRemoteSession(spec, std::nullopt, true, false, id);
        QCOMPARE(session->id(), id);
        QCOMPARE(manager.activeSession(), session);
        QCOMPARE(session->remote(), std::optional<RemoteSessionSpec>(spec));
        QVERIFY(session->isRemoteDisconnected());
        QCOMPARE(session->state(), SessionState::exited);

        const QString path = persistence.sessionsPath(*manager.projectDir());
        // The sessions file is not written within createRemoteSession() as far as a caller may
        // assume, so the test polls for it, for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 20000);
        const auto saved = persistence.loadSessionsFile(*manager.projectDir());
        QVERIFY(saved && saved->sessions.size() == 1);
        QCOMPARE(saved->sessions.first().remote, std::optional<RemoteSessionSpec>(spec));
    }

    // The first row has a proper session name and an unknown host; the others have a known host
    // and a name that must not reach a command line.
    void stopRemoteAgentRefuses_data()
    {
        QTest::addColumn<QUuid>("host");
        QTest::addColumn<QString>("tmuxSession");
        QTest::addColumn<int>("kind");
        using K = SessionManager::RemoteStopOutcome::Kind;
        QTest::newRow("host not saved") << QUuid::createUuid() << "quorvane-x" << int(K::hostUnknown);
        // The quote would end a quoted word in the remote shell, and the rest would then run as a
        // command of its own.
        QTest::newRow("quote in the name") << RemoteHost::localHostID() << "quorvane-x'; touch pwned #"
                                           << int(K::refused);
        // A name with a leading dash could be taken by tmux for an option instead of a session.
        QTest::newRow("option-like name") << RemoteHost::localHostID() << "-x" << int(K::refused);
        QTest::newRow("empty name") << RemoteHost::localHostID() << "" << int(K::refused);
    }
    void stopRemoteAgentRefuses()
    {
        QFETCH(QUuid, host);
        QFETCH(QString, tmuxSession);
        QFETCH(int, kind);
        const QString dir = TestHome::makeDir(QStringLiteral("ssh-refused"));
        RemoteCommand::setSshProgramForTesting(
            FakeTool::write(dir + QStringLiteral("/ssh"), "echo ran > \"" + dir.toUtf8() + "/ran\"\n"));
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(RemoteSessionSpec{host, "h", "/", "claude", "claude", tmuxSession},
                                        [&](const auto &o) { outcome = o; });
        QVERIFY(!outcome); // never synchronously
        QTRY_VERIFY(outcome.has_value());
        // An empty path returns to the normal ssh; this is done ahead of the comparisons, which
        // leave the function when they fail.
        RemoteCommand::setSshProgramForTesting(QString());
        QCOMPARE(int(outcome->kind), kind);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/ran")));
    }

    // The kill command reaches a real tmux through an ssh that runs the remote words in
    // a shell, as sshd does: the session ends, and a second stop reports tmux's failure.
    void stopRemoteAgentEndsTheTmuxSession()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("tmux")).isEmpty())
            QSKIP("tmux is not installed");
        const QString dir = TestHome::makeDir(QStringLiteral("ssh-tmux"));
        // tmux keeps its sockets under TMUX_TMPDIR, so a directory of its own gives the test a
        // separate server, away from the sessions of whoever runs it.
        const QString tmuxDir = TestHome::makeDir(QStringLiteral("ssh-tmux-sockets"));
        // Changed for this test only: the classes after it run in the same process.
        auto saved = [](const char *name) {
            // Keeps "not set" apart from "set but empty", so that the guard can restore either one
            // exactly.
            return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        };
        // The captures are evaluated here, before the variables are changed below, and the guard
        // also runs when a check fails or returns early.
        auto restore = qScopeGuard([tmuxDir = saved("TMUX_TMPDIR"), shell = saved("SHELL")] {
            // Must come before the variables are restored: kill-server then still finds the test's
            // own server, whereas afterwards it would end the user's.
            run(QStringLiteral("tmux"), {"kill-server"});
            RemoteCommand::setSshProgramForTesting(QString());
            for (const auto &[name, value] : {std::pair("TMUX_TMPDIR", tmuxDir), std::pair("SHELL", shell)}) {
                if (value)
                    qputenv(name, *value);
                else
                    qunsetenv(name);
            }
        });
        qputenv("TMUX_TMPDIR", tmuxDir.toUtf8());
        // tmux takes its default shell from SHELL, so this keeps the session's command independent
        // of the user's shell.
        qputenv("SHELL", "/bin/sh");
        // The script writes its arguments to a file, one per line, then drops everything up to and
        // including "--" and hands the remaining words, joined by spaces, to a shell. A quoting
        // mistake in the kill command would therefore show up here as it would on a real host.
        RemoteCommand::setSshProgramForTesting(FakeTool::write(
            dir + QStringLiteral("/ssh"),
            "printf '%s\\n' \"$@\" > \"" + dir.toUtf8()
                + "/args\"\nwhile [ \"$1\" != -- ]; do shift; done; shift\nexec /bin/sh -c \"$*\"\n"));
        const QString name = QStringLiteral("quorvane-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The sleep keeps the session alive for ten minutes, so it can only disappear during the
        // test by being stopped.
        QCOMPARE(run(QStringLiteral("tmux"), {"new-session", "-d", "-s", name, "sleep 600"}), QStringLiteral("0"));

        const RemoteSessionSpec spec{RemoteHost::localHostID(), "h", "/", "claude", "claude", name};
        std::optional<SessionManager::RemoteStopOutcome> outcome;
        SessionManager::stopRemoteAgent(spec, [&](const auto &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        QCOMPARE(int(outcome->kind), int(SessionManager::RemoteStopOutcome::Kind::stopped));
        // The "=" asks tmux for an exact name instead of a prefix match; exit code 1 means that
        // there is no such session.
        QCOMPARE(run(QStringLiteral("tmux"), {"has-session", "-t", "=" + name}), QStringLiteral("1"));
        QFile args(dir + QStringLiteral("/args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList words = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'));
        // The options come first. BatchMode keeps ssh from asking for a password, and strict host
        // key checking makes it refuse an unknown host instead of asking about it.
        QCOMPARE(words.mid(0, 6), QStringList({"-o", "BatchMode=yes", "-o", "ConnectTimeout=8", "-o",
                                               "StrictHostKeyChecking=yes"}));
        // Everything ahead of "--" is for ssh itself, ending with the port and the host; what
        // follows is the remote command.
        const qsizetype end = words.indexOf(QStringLiteral("--"));
        QCOMPARE(words.mid(end - 3, 4), QStringList({"-p", "22", "localhost", "--"}));

        outcome.reset();
        SessionManager::stopRemoteAgent(spec, [&](const auto &o) { outcome = o; });
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 30000);
        // The session is already gone, so tmux fails, and its exit code passes through the script
        // and the stop call to the outcome. The outcome's message is printed if the code is
        // unexpectedly 0.
        QCOMPARE(int(outcome->kind), int(SessionManager::RemoteStopOutcome::Kind::failed));
        QVERIFY2(outcome->exitCode != 0, qPrintable(outcome->message));
    }
};

QRVN_TEST(RemoteSeamsTest)
} // namespace TestFile_RemoteSeamsTest

#include "RemoteSeamsTest.moc"
