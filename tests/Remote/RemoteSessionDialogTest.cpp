/*
 * Exercises the remote session dialog and the folder browser without a network: host checks are
 * captured as callbacks the test answers by hand, and ssh is replaced by a script that runs the
 * remote words in a local shell. The dialog tests build a view, answer its pending checks in a
 * chosen order, then read the widgets and the resulting choice. The browser tests wait on the
 * current path or the status text, because listings arrive from a child process. The probe hook,
 * report cache, ssh program and hosts window are process-wide, so tests put them back, and each
 * host gets a fresh id to keep cached reports and remembered folders apart.
 */
#include "FakeTool.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Platform/UserDefaults.h"
#include "Remote/QRVNRemoteDirBrowser.h"
#include "Remote/QRVNRemoteHostsWindow.h"
#include "Remote/QRVNRemoteSessionDialog.h"
#include "Remote/RemoteCommand.h"
#include "Remote/RemoteHostReportCache.h"
#include "Remote/RemoteSessionDialogView.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableWidget>
#include <QtTest>

namespace TestFile_RemoteSessionDialogTest {
namespace {
// A new id on every call, so two hosts with the same name still have separate cache entries and
// separate remembered folders. host("first") has the address "first.local".
RemoteHost host(const QString &name)
{
    RemoteHost h;
    h.id = QUuid::createUuid();
    h.name = name;
    h.host = name + QStringLiteral(".local");
    return h;
}

// Builds a report in which a tool without a path counts as not found. The order of the tools
// matters to callers: olderProbeIsDroppedForACachedHost gives codex a path through tools[1].
RemoteHostReport report(bool claude, bool tmux)
{
    RemoteHostReport r;
    r.tools = {{QStringLiteral("claude"), claude ? std::optional<QString>(QStringLiteral("/opt/bin/claude")) : std::nullopt, {}},
               {QStringLiteral("codex"), std::nullopt, {}},
               {QStringLiteral("grok"), std::nullopt, {}},
               {QStringLiteral("tmux"), tmux ? std::optional<QString>(QStringLiteral("/usr/bin/tmux")) : std::nullopt, {}}};
    return r;
}

// Probes that answer when the test says so, by host.
struct ScriptedProbes
{
    // In the order the checks were started, and entries stay after they are answered. The size is
    // therefore the number of checks begun so far, and at(0) is the oldest one even when a later
    // one has been answered.
    QList<std::pair<QUuid, std::function<void(const RemoteHostProbe::Outcome &)>>> pending;
    ScriptedProbes()
    {
        // The hook must be in place before a view is built, because the view starts its first
        // check from the constructor. That is why the tests declare their ScriptedProbes ahead of
        // the view.
        RemoteSessionDialogView::setProbeForTesting([this](const RemoteHost &h, QObject *, auto completion) {
            pending.append({h.id, completion});
        });
    }
    // The hook captured this object's address, so it is taken out before the object goes; a check
    // started later would otherwise append to a dead list.
    ~ScriptedProbes() { RemoteSessionDialogView::setProbeForTesting({}); }
};

// An ssh that runs the remote words here, as sshd would, slowly for a "slow" folder.
QString localSsh()
{
    // The loop drops ssh's own arguments up to "--", and the last shift drops "--" itself. What
    // remains is joined with spaces and given to one shell, so quoting mistakes in the remote
    // command show up here as they would on a host. A command with "slow" anywhere in it is held
    // back for two seconds.
    const QString dir = TestHome::makeDir(QStringLiteral("browser-ssh"));
    return FakeTool::write(dir + QStringLiteral("/ssh"),
                           "while [ \"$1\" != -- ]; do shift; done; shift\n"
                           "case \"$*\" in *slow*) sleep 2;; esac\nexec /bin/sh -c \"$*\"\n");
}
}

// The remote session dialog's host, folder and agent logic with scripted host checks,
// and the folder browser over an ssh that runs its scripts on this machine.
class RemoteSessionDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cachedReportStartsNoProbe()
    {
        ScriptedProbes probes;
        const RemoteHost a = host(QStringLiteral("cached"));
        // Stored before the view exists, since the view looks for a report of its first host while
        // it is being constructed.
        RemoteHostReportCache::shared().store(a.id, report(true, true));
        RemoteSessionDialogView view({a}, QRVNRemoteSessionDialog::Mode::newSession, std::nullopt);
        QVERIFY(probes.pending.isEmpty());
        // Only agents that were found appear, as pairs of id and path. tmux is in the report too
        // but is not an agent, and codex and grok have no path, so one entry is left.
        QCOMPARE(view.agents, (QList<QPair<QString, QString>>{{"claude", "/opt/bin/claude"}}));
        QVERIFY(view.firstButton->isEnabled());
        QCOMPARE(view.currentChoice()->agentCommand, QStringLiteral("/opt/bin/claude"));
        RemoteHostReportCache::shared().clear();
    }

    // Switching hosts while a check runs: the older answer is dropped.
    void olderProbeIsDropped()
    {
        ScriptedProbes probes;
        const RemoteHost a = host(QStringLiteral("first"));
        const RemoteHost b = host(QStringLiteral("second"));
        RemoteSessionDialogView view({a, b}, QRVNRemoteSessionDialog::Mode::newSession, std::nullopt);
        QCOMPARE(view.status->text(), QStringLiteral("Checking first\u2026"));
        QVERIFY(!view.firstButton->isEnabled());
        // The test calls the handler itself after moving the index. Two checks are then pending,
        // one per host, and both can still be answered.
        view.hostPopup->setCurrentIndex(1);
        view.hostChanged();
        QCOMPARE(probes.pending.size(), 2);
        // Answered in reverse order: the selected host first, with tmux but no agent, then the
        // host left behind, with claude. If the late answer were accepted, the agent list would
        // fill and the button would become enabled for the wrong host.
        probes.pending.at(1).second({report(false, true), {}});
        QCOMPARE(view.status->text(), QStringLiteral("No agents (claude / codex / grok) found on this host."));
        probes.pending.at(0).second({report(true, true), {}});
        QVERIFY(view.agents.isEmpty());
        QVERIFY(!view.firstButton->isEnabled());
    }

    // Switching to a host whose report is cached while another host's check runs: the
    // late answer of that check would put the first host's agents (their paths on that
    // host) under the second one, and Open would start them there.
    void olderProbeIsDroppedForACachedHost()
    {
        ScriptedProbes probes;
        const RemoteHost a = host(QStringLiteral("unchecked"));
        const RemoteHost b = host(QStringLiteral("known"));
        RemoteHostReport known = report(false, true);
        // Index 1 is codex in the list that report() builds. Its path names host b, so agents from
        // the two hosts cannot be mistaken for each other.
        known.tools[1].path = QStringLiteral("/b/bin/codex");
        RemoteHostReportCache::shared().store(b.id, known);
        // A guard rather than a last line, because a failed QCOMPARE returns from the function at
        // once and the stored report would stay in the shared cache.
        const auto clearCache = qScopeGuard([] { RemoteHostReportCache::shared().clear(); });
        RemoteSessionDialogView view({a, b}, QRVNRemoteSessionDialog::Mode::newSession, std::nullopt);
        QCOMPARE(probes.pending.size(), 1);
        view.hostPopup->setCurrentIndex(1);
        view.hostChanged();
        // Still one: the cached host begins no check of its own. Dropping an answer merely because
        // a newer check had started would not be enough here, since there is no newer check; the
        // change of host itself has to make the first answer stale.
        QCOMPARE(probes.pending.size(), 1);
        QCOMPARE(view.agents, (QList<QPair<QString, QString>>{{"codex", "/b/bin/codex"}}));

        probes.pending.at(0).second({report(true, true), {}});
        QCOMPARE(view.agents, (QList<QPair<QString, QString>>{{"codex", "/b/bin/codex"}}));
        // The choice is checked as well as the list, because it is what pairs a host with an agent
        // path when the dialog is confirmed.
        QCOMPARE(view.currentChoice()->host.id, b.id);
        QCOMPARE(view.currentChoice()->agentCommand, QStringLiteral("/b/bin/codex"));
    }

    // The rows show how the mode decides the button. A new session needs both an agent and tmux,
    // while connect stays enabled after a failed check and with no tools at all. A row with a
    // failure text ignores its claude and tmux values, since no report is built for it.
    void probeOutcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("claude");
        QTest::addColumn<bool>("tmux");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("enabled");
        const int connect = int(QRVNRemoteSessionDialog::Mode::connect);
        const int newSession = int(QRVNRemoteSessionDialog::Mode::newSession);
        // An agent alone does not suffice: the button stays disabled and the status says why.
        QTest::newRow("claude without tmux") << newSession << true << false << ""
                                             << "\u26A0\uFE0E tmux is not installed on the host \u2014 the session cannot "
                                                "survive a disconnect and will not start. Run: sudo apt install tmux"
                                             << false;
        QTest::newRow("claude and tmux") << newSession << true << true << "" << "" << true;
        QTest::newRow("failure, new session") << newSession << false << false << "ssh: connect refused"
                                              << "\u2717 Could not check the host: ssh: connect refused" << false;
        QTest::newRow("failure, connect") << connect << false << false << "ssh: connect refused"
                                          << "\u2717 Could not check the host: ssh: connect refused" << true;
        // In this mode missing agents are not even mentioned; the status must be empty, unlike the
        // "No agents" text a new session gets.
        QTest::newRow("connect without agents") << connect << false << false << "" << "" << true;
    }
    void probeOutcomes()
    {
        QFETCH(int, mode);
        QFETCH(bool, claude);
        QFETCH(bool, tmux);
        QFETCH(QString, failure);
        QFETCH(QString, status);
        QFETCH(bool, enabled);
        ScriptedProbes probes;
        RemoteSessionDialogView view({host(QStringLiteral("h"))}, QRVNRemoteSessionDialog::Mode(mode), std::nullopt);
        QCOMPARE(probes.pending.size(), 1);
        RemoteHostProbe::Outcome outcome;
        // An outcome carries either a report or a failure, so just one of the two is filled in.
        if (failure.isEmpty())
            outcome.report = report(claude, tmux);
        else
            outcome.failure = failure;
        probes.pending.first().second(outcome);
        QCOMPARE(view.status->text(), status);
        QCOMPARE(view.firstButton->isEnabled(), enabled);
    }

    // A host whose key ssh has not met: the Remote Hosts window, on that host, offers it.
    void unknownHostKeyOffersTrust()
    {
        ScriptedProbes probes;
        // Stands in for the real window and only records which host it was asked to select, so the
        // click can be checked without a window opening.
        struct Recording : QRVNRemoteHostsWindow
        {
            QList<std::optional<QUuid>> presented;
            void present(const std::optional<QUuid> &selecting, const std::optional<QString> &) override
            {
                presented << selecting;
            }
        } hostsWindow;
        QRVNRemoteHostsWindow::setShared(&hostsWindow);
        // Declared after hostsWindow and therefore run before it is destroyed: the shared pointer
        // is cleared while the object it points to still exists.
        auto reset = qScopeGuard([] { QRVNRemoteHostsWindow::setShared(nullptr); });
        const RemoteHost a = host(QStringLiteral("new"));
        RemoteSessionDialogView view({a}, QRVNRemoteSessionDialog::Mode::connect, std::nullopt);
        // isHidden() rather than isVisible(): the view is never shown in this test, and a child of
        // an unshown widget is not visible whatever its own setting.
        QVERIFY(view.trustButton->isHidden());
        // The offer depends on the failure text, here the wording ssh uses for an unknown key
        // under strict checking. There is no report, as the check never got in.
        probes.pending.first().second(
            {std::nullopt, QStringLiteral("No ED25519 host key is known for [new.local]:22 and you have requested strict "
                                          "checking.")});
        QVERIFY(!view.trustButton->isHidden());
        view.trustButton->click();
        // Comparing the whole list also proves that one click asks for the window once.
        QCOMPARE(hostsWindow.presented, (QList<std::optional<QUuid>>{a.id}));
    }

    // The preset folder for its own host only; other hosts show what was last used
    // there; an empty folder is "~", and that is remembered.
    void foldersPerHost()
    {
        ScriptedProbes probes;
        const RemoteHost a = host(QStringLiteral("a"));
        const RemoteHost b = host(QStringLiteral("b"));
        // Written before the view is built, as if an earlier session on that host had used this
        // folder.
        UserDefaults::standard().setValue(RemoteSessionDialogView::lastDirKey(b.id), QStringLiteral("/srv/b"));
        // Pins the exact key, with the id in upper case and without braces. A change in its
        // spelling would make folders that users already have stored impossible to find.
        QCOMPARE(RemoteSessionDialogView::lastDirKey(b.id), QStringLiteral("quorvane.remote.lastDir.")
                                                                 + b.id.toString(QUuid::WithoutBraces).toUpper());
        RemoteSessionDialogView view({a, b}, QRVNRemoteSessionDialog::Mode::connect,
                                     QRVNRemoteSessionDialog::Preset{a.id, QStringLiteral("/preset")});
        QCOMPARE(view.dirField->text(), QStringLiteral("/preset"));
        view.hostPopup->setCurrentIndex(1);
        view.hostChanged();
        QCOMPARE(view.dirField->text(), QStringLiteral("/srv/b"));
        // Blank includes the no-break space, not just ordinary ones, so this text counts as an
        // empty folder.
        view.dirField->setText(QStringLiteral(" \u00A0 "));
        // confirm() does two things: it returns the choice, and it stores the folder for the
        // selected host. Both must hold "~" and not the blank text that was typed.
        const auto choice = view.confirm();
        QVERIFY(choice);
        QCOMPARE(choice->directory, QStringLiteral("~"));
        QCOMPARE(UserDefaults::standard().stringValue(RemoteSessionDialogView::lastDirKey(b.id)),
                 std::optional<QString>(QStringLiteral("~")));

        // A preset for a host no longer saved: the first host and its folder.
        RemoteSessionDialogView stale({b, a}, QRVNRemoteSessionDialog::Mode::connect,
                                      QRVNRemoteSessionDialog::Preset{QUuid::createUuid(), QStringLiteral("/x")});
        QCOMPARE(stale.hostPopup->currentIndex(), 0);
        QCOMPARE(stale.dirField->text(), QStringLiteral("~"));
    }

    // Without a window the dialog is application-modal: the answer comes before show returns.
    void withoutWindowAnswersBeforeReturning()
    {
        ScriptedProbes probes;
        const RemoteHost a = host(QStringLiteral("modal"));
        QRVNRemoteSessionDialog dialog({a}, QRVNRemoteSessionDialog::Mode::connect, std::nullopt);
        // Queued before show() is called, because show() does not return until the dialog is
        // answered. The timer fires inside the dialog's own event loop and plays the user there.
        QTimer::singleShot(0, [] {
            auto *view = qobject_cast<RemoteSessionDialogView *>(QApplication::activeModalWidget());
            QVERIFY(view);
            QCOMPARE(view->windowModality(), Qt::ApplicationModal);
            view->dirField->setText(QStringLiteral("~/code"));
            view->firstButton->click();
        });
        std::optional<QRVNRemoteSessionDialog::Choice> choice;
        dialog.show(nullptr, [&](const auto &c) { choice = c; });
        QVERIFY(choice);
        QCOMPARE(choice->directory, QStringLiteral("~/code"));
        // Connecting starts no agent, so the choice names none.
        QVERIFY(choice->agentID.isEmpty());
    }

    void browserWalksAndMakes()
    {
        RemoteCommand::setSshProgramForTesting(localSsh());
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        // The resolved path, since the browser reports a folder as the remote shell sees it after
        // entering it. A temporary folder reached through a symbolic link would otherwise not
        // compare equal.
        const QString root = QDir(TestHome::makeDir(QStringLiteral("browse-tree"))).canonicalPath();
        for (const char *dir : {"slow/deep", "fast", "it's"})
            QVERIFY(QDir(root).mkpath(QString::fromUtf8(dir)));
        RemoteHost h = host(QStringLiteral("b"));
        QRVNRemoteDirBrowser browser(h);
        // Nothing can be chosen until a first listing has named a real folder.
        QVERIFY(!browser.chooseButton()->isEnabled());

        // An older listing answering last is dropped.
        browser.load(root + QStringLiteral("/slow"));
        // Sent while the first listing is still held back by the fake ssh, so this one answers
        // first although it was asked last.
        browser.load(root + QStringLiteral("/fast"));
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root + QStringLiteral("/fast"), 10000);
        QCOMPARE(browser.status()->text(), QStringLiteral("No sub-folders."));
        // Longer than the two seconds of delay, so the older answer has arrived by now. Without
        // the wait the next line would pass before there was anything to drop.
        QTest::qWait(2500);
        QCOMPARE(browser.current(), root + QStringLiteral("/fast"));
        QVERIFY(browser.chooseButton()->isEnabled());

        browser.goUp();
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root, 10000);
        // Sorted by name, which fixes the rows: "it's" is row 1, the one selected below.
        QCOMPARE(browser.names(), QStringList({"fast", "it's", "slow"}));
        QCOMPARE(browser.table()->item(1, 0)->text(), QStringLiteral("\U0001F4C1 it's"));
        // Opening this row sends a path with a single quote through the remote shell, which must
        // take it as an ordinary character.
        browser.table()->setCurrentCell(1, 0);
        browser.openSelected();
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root + QStringLiteral("/it's"), 10000);

        ScriptedDialogPresenter presenter;
        // The presenter hands this text to the name prompt. The outer spaces are trimmed, the
        // inner space and the quote stay, and the browser moves into the folder it made.
        presenter.fieldTexts.push_back(QStringLiteral(" new it's "));
        browser.makeFolder();
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root + QStringLiteral("/it's/new it's"), 10000);
        QVERIFY(QFileInfo(root + QStringLiteral("/it's/new it's")).isDir());
        // Queued now but used only by the makeFolder() after the move up, where a folder of this
        // name already exists and making it must fail.
        presenter.fieldTexts.push_back(QStringLiteral("new it's"));
        browser.goUp();
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root + QStringLiteral("/it's"), 10000);
        browser.makeFolder();
        QTRY_COMPARE_WITH_TIMEOUT(browser.status()->text(), QStringLiteral("\u2717 Could not create \u201cnew it's\u201d here."), 10000);
        // A name with a "/" is refused where it was typed, and nothing is made.
        presenter.fieldTexts.push_back(QStringLiteral("a/b"));
        browser.makeFolder();
        // Compared without waiting, because the name is refused before any remote command is
        // started.
        QCOMPARE(browser.status()->text(),
                 QStringLiteral("\u2717 A folder name cannot contain \u201c/\u201d; make one folder at a time."));
        // Checks "a" and not "a/b": making the parent alone would already be wrong.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/it's/a")));
        QCOMPARE(browser.current(), root + QStringLiteral("/it's"));

        browser.pathField()->setText(root + QStringLiteral("/missing"));
        browser.pathEntered();
        QTRY_COMPARE_WITH_TIMEOUT(browser.status()->text(),
                                  QStringLiteral("\u2717 Cannot open that folder (or the host is unreachable)."), 10000);
        // A failed listing changes the status and leaves the browser where it was, so the user can
        // go on from the last good folder.
        QCOMPARE(browser.current(), root + QStringLiteral("/it's"));
    }

    // Names and paths holding a line feed: ls split such a name into two lines, the second
    // a folder that is not there, and a marker split the same way named another folder.
    void browserLineFeeds_data()
    {
        QTest::addColumn<QString>("path"); // under the tree; empty for the tree itself
        QTest::addColumn<QStringList>("names"); // of the tree
        // The row with an empty path checks the listing of the tree; the other two check that
        // entering the path is refused and do not use their names.
        QTest::newRow("a name with a line feed is left out") << "" << QStringList{"a", "plain", "with space"};
        QTest::newRow("a path with a line feed is not entered") << "a\nb" << QStringList{};
        // A shell's $(...) strips line feeds at the end, so "plain\n" could silently turn into its
        // sibling "plain". Both exist in the tree to make such a mix-up possible.
        QTest::newRow("a path ending in a line feed is not entered") << "plain\n" << QStringList{};
    }

    void browserLineFeeds()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, names);
        RemoteCommand::setSshProgramForTesting(localSsh());
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        const QString root = QDir(TestHome::makeDir(QStringLiteral("browse-lines"))).canonicalPath();
        // Chosen so that a split name does harm: "a\nb" would yield a folder "b" that does not
        // exist, and "other\nplain" would list "plain" a second time.
        for (const QString &dir : {QString("a\nb"), QString("a"), QString("plain"), QString("plain\n"),
                                   QString("with space"), QString("other\nplain")})
            QVERIFY(QDir(root).mkpath(dir));
        QRVNRemoteDirBrowser browser(host(QStringLiteral("lines")));
        browser.load(root);
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), root, 10000);
        if (path.isEmpty()) {
            QCOMPARE(browser.names(), names);
            return;
        }
        browser.load(root + QLatin1Char('/') + path);
        // The path cannot show that the request is over, since it is the root both while loading
        // and after a refusal. Only the status changes.
        QTRY_VERIFY_WITH_TIMEOUT(browser.status()->text() != QStringLiteral("Loading\u2026"), 10000);
        QCOMPARE(browser.status()->text(), QStringLiteral("\u2717 Cannot open that folder (or the host is unreachable)."));
        QCOMPARE(browser.current(), root);
    }

    void browserUpAndRefusal()
    {
        RemoteCommand::setSshProgramForTesting(localSsh());
        auto restore = qScopeGuard([] { RemoteCommand::setSshProgramForTesting(QString()); });
        QRVNRemoteDirBrowser browser(host(QStringLiteral("root")));
        browser.goUp(); // before any listing: "/"
        QTRY_COMPARE_WITH_TIMEOUT(browser.current(), QStringLiteral("/"), 10000);
        // The root has no parent, so going up from it stays at "/" and must not end in an error.
        browser.goUp();
        QTRY_COMPARE_WITH_TIMEOUT(browser.status()->text(), QString(), 10000);
        QCOMPARE(browser.current(), QStringLiteral("/"));

        RemoteHost bad = host(QStringLiteral("bad"));
        // ssh would read a host that begins with "-" as an option and not as a destination.
        bad.host = QStringLiteral("-oProxyCommand=x");
        QRVNRemoteDirBrowser refused(bad);
        refused.load(QStringLiteral("~"));
        // The refusal is shown in the status like any other failure, and the current path stays
        // empty because no listing ever succeeded.
        QTRY_COMPARE(refused.status()->text(), QStringLiteral("\u2717 Host and user must not start with '-'"));
        QVERIFY(refused.current().isEmpty());
    }
};

QRVN_TEST(RemoteSessionDialogTest)
} // namespace TestFile_RemoteSessionDialogTest

#include "RemoteSessionDialogTest.moc"
