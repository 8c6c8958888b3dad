/*
 * Runs a crown restart that takes place on a remote host, with a scripted client in place of the
 * connection. The coordinator's begin, the primary button and the cancel button send requests
 * through the client, while later phases are pushed straight into the link, which the coordinator
 * follows to update the panel. The tests watch four places for the outcome: the requests sent, the
 * panel, the restart remembered by coordinator and link, and the dialogs shown. The last test
 * leaves the window out and checks how the wire record is read and written.
 */
#include "QRVNClampedLabel.h"
#include "QRVNTerminalPane.h"
#include "Remote/HostProjectLink.h"
#include "RestartWindow.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "TestRegistry.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <deque>

namespace TestFile_RestartCrownHostTest {
// A window mirroring a host-mode project: the restart runs on the host, this window sends
// the owner's word and mirrors the host's phases, replayed here by a scripted host.
namespace {
// Upper case without braces is the form used on the wire here. Request parameters and
// round-tripped records are compared as exact JSON, so a lower-case id would fail them.
QString upper(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Builds a bare restart record as the host would push it. Apart from the brief its content is
// fixed, so tests can compare exact panel texts.
QJsonObject record(const QUuid &crown, const QString &phase, const QString &status, bool hasBrief = false)
{
    QJsonObject r{{"crown", upper(crown)}, {"project", "/srv/app"},   {"name", "crown"},
                  {"phase", phase},        {"status", status},         {"has_brief", hasBrief},
                  {"issues", "Нет разделов: Договорённости."}, {"summary", "12 строк, разделов 3 из 4"},
                  {"handoff", ".quorvane/handoff.md"}};
    // Without a brief the key is absent, not empty, which lets restartRecord check that the
    // decoded brief is unset.
    if (hasBrief)
        r.insert("brief", "## Что сделано\n- всё\n");
    return r;
}

// A reply carries the record one level down, under "restart", while receiveCrownRestart takes the
// bare record. Mixing up the two shapes would feed the code an object without the expected keys.
HostClient::Reply answer(const QJsonObject &restart)
{
    return {QJsonValue(QJsonObject{{"restart", restart}}), std::nullopt};
}

// Adds a host link to the restart window. The link is connected to its client and named before the
// manager gets it.
struct HostWindow : RestartWindow
{
    ScriptedHostClient client;
    HostProjectLink link;
    Session *crown = nullptr;

    explicit HostWindow(const QString &name)
        : RestartWindow(name)
    {
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        manager->setHostLink(&link);
    }
    // The link and client are destroyed before the base destructor runs, and that one still walks
    // the manager's sessions and closes the window. Detaching here keeps the manager from holding
    // a dangling link meanwhile.
    ~HostWindow() { manager->setHostLink(nullptr); }

    // Makes a tab without a process and ties it to the link. The binding is what sets it apart
    // from a local tab made with addBare alone.
    Session *mirrored(const QString &name, SessionRole role, bool exited = false)
    {
        Session *s = addBare(name, role, exited);
        s->setHostBinding(HostSessionBinding{&link});
        return s;
    }
};

QString status(const RestartWindow &w)
{
    return w.panel->statusLabel()->text();
}
}

// A test that needs a window builds its own, together with its dialog presenter, so queued replies
// and shown alerts don't leak from one test to the next.
class RestartCrownHostTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Begin, progress, review, commit and done, as the host reports them.
    void restartRunsOnTheHost()
    {
        ScriptedDialogPresenter dialogs;
        HostWindow w(QStringLiteral("host-restart"));
        w.mirrored(QStringLiteral("shell"), SessionRole::plain);
        Session *crown = w.mirrored(QStringLiteral("crown"), SessionRole::orchestrator);
        // Leaves the plain tab active, so the final check that the crown is active proves the
        // restart switched to it.
        w.manager->switchTo(0);
        QVERIFY(w.coordinator->canRestart());
        // Queued before begin, because the request sent by begin is what this reply answers.
        w.client.replies.push_back(answer(record(crown->id(), "preparing", "Собираю выжимку…")));

        w.coordinator->begin();
        QCOMPARE(w.client.methods(), QStringList{"crown.restart"});
        QCOMPARE(w.client.sent.first().params, QJsonObject({{"session", upper(crown->id())}}));
        // Right after begin the panel shows a text made locally with the host's name. The host's
        // own text comes with the reply, after the event loop has run, hence the retrying compare
        // below.
        QCOMPARE(status(w), QStringLiteral("Хост box собирает выжимку из транскрипта короны…"));
        QVERIFY(!w.panel->isHidden());
        QTRY_COMPARE(status(w), QStringLiteral("Собираю выжимку…"));
        QCOMPARE(w.coordinator->hostRestartCrown(), std::optional<QUuid>(crown->id()));

        // Pushed records take effect inside the call, so the checks that follow don't wait.
        w.link.receiveCrownRestart(record(crown->id(), "waiting", "Корона подводит итоги — 5с…"));
        QCOMPARE(status(w), QStringLiteral("Корона подводит итоги — 5с…"));
        // A stalled crown is still a running restart: the text changes, the brief stays hidden and
        // the link keeps its record.
        w.link.receiveCrownRestart(record(crown->id(), "stalled", "Корона молчит уже 15м"));
        QCOMPARE(status(w), QStringLiteral("Корона молчит уже 15м"));
        QVERIFY(w.panel->briefView()->isHidden());
        QVERIFY(w.link.crownRestart());

        w.link.receiveCrownRestart(record(crown->id(), "ready", "Корона закончила за 2м 5с.", true));
        // The review line is put together from the record: status, then summary, an arrow, the
        // handoff path and the host's name in brackets, which tells the owner that the file is not
        // on this machine.
        QCOMPARE(status(w), QStringLiteral("Корона закончила за 2м 5с. 12 строк, разделов 3 из 4 → .quorvane/handoff.md (на box)"));
        QCOMPARE(w.panel->issuesLabel()->text(), QStringLiteral("Нет разделов: Договорённости."));
        QCOMPARE(w.panel->briefView()->toPlainText(), QStringLiteral("## Что сделано\n- всё\n"));
        QCOMPARE(w.panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));

        // The answer to commit still says "ready". The panel therefore has to stay open after the
        // click, until the host reports "done".
        w.client.replies.push_back(answer(record(crown->id(), "ready", "Корона закончила за 2м 5с.", true)));
        w.panel->primaryButton()->click();
        QCOMPARE(w.client.sent.last().method, QStringLiteral("crown.restart.commit"));
        QCOMPARE(w.client.sent.last().params, QJsonObject({{"session", upper(crown->id())}}));
        QVERIFY(!w.panel->isHidden());

        // "done" clears all three places at once: the panel, the coordinator's crown and the
        // link's record.
        w.link.receiveCrownRestart(record(crown->id(), "done", "Готово"));
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->hostRestartCrown());
        QVERIFY(!w.link.crownRestart());
        // The mirrored crown is still the same Session object here, unlike a local restart, which
        // puts a new object under the old id.
        QCOMPARE(w.manager->activeSession(), crown);
        QVERIFY(dialogs.shown.isEmpty());
    }

    // The phases that end or turn the restart.
    void hostPhases_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("panelShown");
        // Read only in rows that keep the panel open; the other rows leave it empty.
        QTest::addColumn<QString>("primaryTitle");
        QTest::addColumn<QStringList>("alert");
        QTest::newRow("crown gone") << "crown_gone" << true << "Перезапустить без брифа" << QStringList();
        QTest::newRow("cancelled") << "cancelled" << false << QString() << QStringList();
        // The expected alert is title, text and button in that order. The text is the status of
        // the record, so a failure shows the host's own words.
        QTest::newRow("failed") << "failed" << false << QString()
                                << QStringList({"Перезапуск короны", "что-то сломалось", "OK"});
    }
    void hostPhases()
    {
        QFETCH(QString, phase);
        QFETCH(bool, panelShown);
        QFETCH(QString, primaryTitle);
        QFETCH(QStringList, alert);
        ScriptedDialogPresenter dialogs;
        HostWindow w(QStringLiteral("host-phase-") + phase);
        Session *crown = w.mirrored(QStringLiteral("crown"), SessionRole::orchestrator);
        // Delivered before begin, so the link already knows of a running restart and begin has
        // something to pick up.
        w.link.receiveCrownRestart(record(crown->id(), "waiting", "Корона подводит итоги — 5с…"));
        w.coordinator->begin(); // the running restart comes back; nothing is sent
        QVERIFY(w.client.sent.isEmpty());
        QCOMPARE(status(w), QStringLiteral("Корона подводит итоги — 5с…"));

        // The status is the same in all rows, which leaves the phase alone to decide between an
        // alert, a silent close and an open panel.
        w.link.receiveCrownRestart(record(crown->id(), phase, "что-то сломалось"));
        QCOMPARE(!w.panel->isHidden(), panelShown);
        if (panelShown)
            QCOMPARE(w.panel->primaryButton()->text(), primaryTitle);
        else
            QVERIFY(!w.coordinator->hostRestartCrown());
        QCOMPARE(dialogs.shown, alert);
    }

    // Cancel asks the host and closes the panel whatever the host answers.
    void cancelOnTheHost()
    {
        ScriptedDialogPresenter dialogs;
        HostWindow w(QStringLiteral("host-cancel"));
        Session *crown = w.mirrored(QStringLiteral("crown"), SessionRole::orchestrator);
        // Replies are used in order: this one answers begin, and the offline error after it
        // answers cancel.
        w.client.replies.push_back(answer(record(crown->id(), "preparing", "Собираю выжимку…")));
        w.client.replies.push_back({std::nullopt, HostClient::RequestError{HostClient::RequestError::Kind::offline, {}}});
        w.coordinator->begin();
        QTRY_COMPARE(status(w), QStringLiteral("Собираю выжимку…"));
        w.panel->cancelButton()->click();
        QCOMPARE(w.client.methods(), QStringList({"crown.restart", "crown.restart.cancel"}));
        QCOMPARE(w.client.sent.last().params, QJsonObject({{"session", upper(crown->id())}}));
        // Checked without waiting: the panel closes on the click itself, not when the answer
        // arrives.
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->hostRestartCrown());
        // Gives the offline error time to arrive; without the pause the missing alert would prove
        // nothing.
        QTest::qWait(50);
        QVERIFY(dialogs.shown.isEmpty());
    }

    // A refused begin: the host's text in the alert, no panel.
    void beginRefusedByTheHost()
    {
        ScriptedDialogPresenter dialogs;
        HostWindow w(QStringLiteral("host-refused"));
        w.mirrored(QStringLiteral("crown"), SessionRole::orchestrator);
        w.client.replies.push_back(
            {std::nullopt, HostClient::RequestError{HostClient::RequestError::Kind::host, "restart already running"}});
        w.coordinator->begin();
        // The refusal arrives through the event loop, so the panel that begin opened needs a
        // moment to close.
        QTRY_VERIFY(w.panel->isHidden());
        QCOMPARE(dialogs.shown, QStringList({"Перезапуск короны", "restart already running", "OK"}));
        QVERIFY(!w.coordinator->hostRestartCrown());
    }

    // Without a live host crown only the host-bound tabs decide the blocker.
    void hostBlockers_data()
    {
        // One number holds role and state: the loop in hostBlockers takes role % 10 as the role
        // and role >= 10 as exited. This works while role values stay below 10.
        QTest::addColumn<QList<int>>("mirroredRoles"); // 10 + role: exited
        QTest::addColumn<int>("blocker");
        QTest::newRow("only duty") << QList<int>{int(SessionRole::duty)} << int(RestartCrown::Blocker::dutyOnly);
        // With both a duty tab and an exited crown present, the exited crown decides the blocker.
        QTest::newRow("crown exited") << QList<int>{int(SessionRole::duty), 10 + int(SessionRole::orchestrator)}
                                      << int(RestartCrown::Blocker::crownExited);
        QTest::newRow("nothing mirrored") << QList<int>{} << int(RestartCrown::Blocker::noCrown);
    }
    void hostBlockers()
    {
        QFETCH(QList<int>, mirroredRoles);
        QFETCH(int, blocker);
        ScriptedDialogPresenter dialogs;
        HostWindow w(QStringLiteral("host-blocked-") + QString::number(blocker));
        // A live local crown is present in every row, yet "nothing mirrored" still expects
        // noCrown, so tabs without a binding must not count.
        w.addBare(QStringLiteral("local crown"), SessionRole::orchestrator); // not on the host
        for (int role : mirroredRoles)
            w.mirrored(QStringLiteral("tab"), SessionRole(role % 10), role >= 10);
        QVERIFY(!w.coordinator->canRestart());
        w.coordinator->begin();
        QCOMPARE(dialogs.shown, QStringList({"Перезапуск короны",
                                             RestartCrown::blockerText(RestartCrown::Blocker(blocker)), "OK"}));
        QVERIFY(w.client.sent.isEmpty());
    }

    // The wire record: every phase word both ways, and what does not decode.
    void restartRecord()
    {
        using Phase = HostCrownRestartInfo::Phase;
        const QUuid crown = QUuid::createUuid();
        // The list is written by hand, so a new phase is not covered until it is added here.
        for (Phase phase : {Phase::preparing, Phase::waiting, Phase::stalled, Phase::ready, Phase::cancelled,
                            Phase::failed, Phase::done, Phase::crownGone}) {
            const QJsonObject json = record(crown, HostCrownRestartInfo::phaseRawValue(phase), "s", true);
            const std::optional<HostCrownRestartInfo> info = HostCrownRestartInfo::fromJson(json);
            QVERIFY(info);
            QCOMPARE(info->phase, phase);
            // Compares the whole object, so toJson has to give back each key and the same spelling
            // of the id.
            QCOMPARE(info->toJson(), json);
        }
        QCOMPARE(HostCrownRestartInfo::phaseRawValue(Phase::crownGone), QStringLiteral("crown_gone"));
        // The enumerator's name is not the wire word: "crown_gone" decodes, "crownGone" is
        // refused, as is a null crown id below.
        QVERIFY(!HostCrownRestartInfo::fromJson(record(crown, "crownGone", "s")));
        QVERIFY(!HostCrownRestartInfo::fromJson(record(QUuid(), "ready", "s")));
        const std::optional<HostCrownRestartInfo> noBrief = HostCrownRestartInfo::fromJson(record(crown, "ready", "s"));
        QVERIFY(noBrief && !noBrief->brief && !noBrief->hasBrief);
        // A record without its handoff path names the usual one; another path is kept.
        QJsonObject other = record(crown, "ready", "s");
        other.remove("handoff");
        QCOMPARE(HostCrownRestartInfo::fromJson(other)->handoff, QStringLiteral(".quorvane/handoff.md"));
        // A value of the wrong type counts as missing: the number 3 gives the usual path and does
        // not reject the record.
        other.insert("handoff", 3);
        QCOMPARE(HostCrownRestartInfo::fromJson(other)->handoff, QStringLiteral(".quorvane/handoff.md"));
        other.insert("handoff", "notes/brief.md");
        QCOMPARE(HostCrownRestartInfo::fromJson(other)->handoff, QStringLiteral("notes/brief.md"));
    }
};

QRVN_TEST(RestartCrownHostTest)
} // namespace TestFile_RestartCrownHostTest

#include "RestartCrownHostTest.moc"
