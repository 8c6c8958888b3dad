/*
 * Drives a window with scripted host events and checks what the review panel or close sheet shows
 * and which requests go back. Events enter through the link, which keeps the pending decisions and
 * passes them to the window; the requests end up in the scripted client's list in sending order.
 * Some tests bypass the link and hand the panel a gate and a diff loader of their own, to control
 * exactly when an answer arrives. Replies have to be queued before the event that causes the
 * request, and anything answered through the event loop is awaited with a timeout.
 */
#include "MergeProject.h"
#include "Platform/DialogPresenter.h"
#include "QRVNDiffReviewPanel.h"
#include "QRVNReviewPill.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "ScriptedDialogPresenter.h"
#include "ScriptedHostClient.h"
#include "SessionManager.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QtTest>

namespace TestFile_HostReviewTest {

// A window mirroring a host-mode project: the host's merge decisions open the review
// panel, its close decisions a sheet; the owner's answers go back as host requests, which
// a scripted host client records and answers.
namespace {
// A function pointer carries no default arguments, so the calls below spell out each one, even an
// empty message.
constexpr auto ok = &ScriptedHostClient::ok;
constexpr auto failed = &ScriptedHostClient::failed;
using ErrorKind = HostClient::RequestError::Kind;
using Presentation = QRVNDiffReviewPanel::Presentation;

// The defaults describe a merge in the project that HostWindow mirrors. Another project path makes
// a decision the link has to leave out, and the kind "close" leads to a sheet instead of the
// panel.
QJsonObject decision(const QString &id, std::optional<double> autoMergeAt = std::nullopt,
                     const QString &kind = QStringLiteral("merge"), const QString &project = QStringLiteral("/srv/app"))
{
    QJsonObject d{{"id", id},
                  {"kind", kind},
                  {"project", project},
                  {"title", "Close \"worker\"?"},
                  {"message", "The crown asks to close the worker."},
                  {"branch", "quorvane/login"},
                  {"into", "main"},
                  {"base", "develop"}};
    // Without a time the key is left out altogether, not written as null or 0. That is how a
    // repeated announcement says that the countdown is over.
    if (autoMergeAt)
        d.insert("auto_merge_at", *autoMergeAt);
    return d;
}

// The host gives its merge time as seconds since the epoch with a fraction, so the milliseconds
// are divided as a double; an integer division would lose the part that the rounding tests depend
// on.
double secondsFromNow(double seconds)
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + seconds;
}

// The expected body of a decision.resolve request. The cleanup flag is sent with a refusal too:
// closing the review gives approve false and cleanup true.
QJsonObject fields(const QString &id, bool approve, bool cleanup)
{
    return {{"decision", id}, {"approve", approve}, {"cleanup", cleanup}};
}

// The member order matters: the panel pointer is read from the controller, so the controller has
// to be initialized first. The panel belongs to the controller's window, so the pointer must not
// be used after close().
struct HostWindow
{
    ScriptedHostClient client;
    HostProjectLink link;
    QRVNWindowController *controller = new QRVNWindowController;
    QRVNDiffReviewPanel *panel = controller->diffReview();

    HostWindow()
    {
        // Client, name and path are set before the window is attached. The path is what a
        // decision's project is matched against, and the name appears in titles and status texts
        // as "on box".
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        link.setHostPath(QStringLiteral("/srv/app"));
        controller->attachHost(&link);
    }
    // The destructor body runs before the members are destroyed, so the controller is gone while
    // the link and the client it uses still exist.
    ~HostWindow() { close(); }
    void close()
    {
        // A test may close the window itself and the destructor then calls this again; the null
        // pointer makes the second call do nothing.
        if (!controller)
            return;
        controller->windowWillClose();
        delete controller;
        controller = nullptr;
    }
    // Hands the event to the link directly, as if the host had just sent it. The window reacts
    // within this call, so a test can check the panel on the next line.
    void pending(const QJsonObject &d) { link.receiveDecisionPending({{"decision", d}}); }
    void resolved(const QString &id, const QString &outcome, std::optional<QString> error = std::nullopt)
    {
        // A missing error leaves the key out, while an empty one is sent as an empty string, so
        // both cases can be tested apart.
        QJsonObject event{{"id", id}, {"outcome", outcome}};
        if (error)
            event.insert("error", *error);
        link.receiveDecisionResolved(event);
    }
    // The requests of one method, by their fields.
    QList<QJsonObject> sent(const QString &method) const
    {
        QList<QJsonObject> list;
        for (const ScriptedHostClient::Sent &s : client.sent) {
            if (s.method == method)
                list << s.params;
        }
        return list;
    }
};

// A diff loader that keeps its callback until the test answers.
struct HeldLoader
{
    // Counts the loads, since a second one would replace the callback kept from the first.
    int calls = 0;
    std::function<void(const std::optional<QString> &)> callback;
    QRVNDiffReviewPanel::DiffLoader loader()
    {
        // The lambda keeps a pointer to this object, so the object has to stay in place for as
        // long as the panel may start a load.
        return [this](std::function<void(const std::optional<QString> &)> done) {
            ++calls;
            callback = std::move(done);
        };
    }
};

// Stands in for the requests a review of the host would send. Each merge is kept with its cleanup
// flag, while declines and holds are just counted, so a test can show that a replaced review
// called none of them.
struct RecordingGate
{
    QList<bool> merges;
    int declines = 0;
    int holds = 0;
    QRVNDiffReviewPanel::RemoteGate gate(const QString &id)
    {
        return {id, QStringLiteral("box"), [this](bool cleanup) { merges << cleanup; }, [this] { ++declines; },
                [this] { ++holds; }};
    }
};

// Keeps every outcome in the order it came, which shows both what a local caller was told and that
// it was told once.
struct Answers
{
    QList<ReviewOutcome> got;
    QRVNDiffReviewPanel::Completion completion()
    {
        return [this](const ReviewOutcome &outcome) { got.append(outcome); };
    }
};

// Lets every background job of a local review end and its answer reach the main thread.
void settleBackgroundWork()
{
    // The wait has to come first: a job still running could post its answer after the two calls
    // below had already emptied the queue.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}
} // namespace

// Each test function builds its own HostWindow, so no pending decision, queued reply or recorded
// request carries over from one row to the next.
class HostReviewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A merge decision parks as a pill, asks the host for its diff and shows what comes.
    void mergeDecisionShowsTheHostsDiff_data()
    {
        QTest::addColumn<HostClient::Reply>("reply");
        QTest::addColumn<QString>("shown");
        QTest::newRow("diff") << ok({{"diff", "diff --git a/x b/x\n+one"}, {"truncated", false}})
                              << "diff --git a/x b/x\n+one";
        QTest::newRow("truncated") << ok({{"diff", "+one"}, {"truncated", true}})
                                   << "+one\n\n(… diff truncated by the host)";
        // The flag counts only as a JSON boolean. The text "yes" is not one, so the diff is shown
        // without the truncation note.
        QTest::newRow("truncated given as text") << ok({{"diff", "+one"}, {"truncated", "yes"}}) << "+one";
        QTest::newRow("empty diff") << ok({{"diff", ""}}) << "(no differences from develop)";
        QTest::newRow("no diff key") << ok({}) << "(no differences from develop)";
        // A number in place of the text reads as an empty diff, yet the truncation note is still
        // added. The "no differences" text therefore belongs to an empty diff that was not cut.
        QTest::newRow("diff not text") << ok({{"diff", 5}, {"truncated", true}})
                                       << "\n\n(… diff truncated by the host)";
        QTest::newRow("host error") << failed(ErrorKind::host, "no such decision")
                                    << "(the diff could not be loaded from the host)";
        QTest::newRow("offline") << failed(ErrorKind::offline, QString())
                                 << "(the diff could not be loaded from the host)";
        QTest::newRow("empty reply") << HostClient::Reply{} << "(the diff could not be loaded from the host)";
    }
    void mergeDecisionShowsTheHostsDiff()
    {
        QFETCH(HostClient::Reply, reply);
        QFETCH(QString, shown);
        HostWindow w;
        // Queued before the decision arrives, because announcing it sends the diff request at
        // once.
        w.client.replies.push_back(reply);
        w.pending(decision("d-1"));

        QRVNDiffReviewPanel *panel = w.panel;
        QVERIFY(!panel->isHidden());
        QVERIFY(panel->isVisibleForUpdates());
        QCOMPARE(panel->presentation(), Presentation::minimized);
        QVERIFY(panel->chrome()->isHidden());
        QVERIFY(!panel->pill()->isHidden());
        QVERIFY(panel->pill()->text().startsWith(QStringLiteral("▸ Review & Merge  quorvane/login → main")));
        QCOMPARE(panel->title(), QStringLiteral("Merge  quorvane/login  →  main   (forked from develop)   on box"));
        // The reply comes through the event loop, which has not run since the announcement, so the
        // placeholder can be checked here without a race.
        QCOMPARE(panel->diffText(), QStringLiteral("Loading diff from box…"));
        QVERIFY(panel->prButton()->isHidden());
        QVERIFY(panel->recapToggleButton()->isHidden());
        QVERIFY(!panel->laterButton()->isHidden());
        // Merging does not depend on the diff: both buttons work while it is still loading.
        QVERIFY(panel->justMergeButton()->isEnabled() && panel->mergeDeleteButton()->isEnabled());
        QCOMPARE(panel->remoteDecisionID(), std::optional<QString>(QStringLiteral("d-1")));
        QCOMPARE(w.client.methods(), QStringList{QStringLiteral("decision.diff")});
        QCOMPARE(w.client.sent[0].params, (QJsonObject{{"decision", "d-1"}}));

        QTRY_COMPARE_WITH_TIMEOUT(panel->diffText(), shown, 30000);
        QCOMPARE(w.client.sent.size(), 1);
    }

    // Missing branch names take their stand-ins: "?" and "main", the base the target.
    void titleFallbacks()
    {
        HostWindow w;
        QJsonObject bare{{"id", "d-1"}, {"kind", "merge"}, {"project", "/srv/app"}};
        // With neither branch, into nor base given, the source shows as "?", the target as "main",
        // and the base follows the target.
        w.pending(bare);
        QCOMPARE(w.panel->title(), QStringLiteral("Merge  ?  →  main   (forked from main)   on box"));
        bare.insert("into", "release");
        // Ends the first review, so that the next announcement of the same id opens a new one.
        // Without this it would count as a repeat, which brings just a new time and would leave
        // the old title standing.
        w.resolved("d-1", "gone");
        w.pending(bare);
        QCOMPARE(w.panel->title(), QStringLiteral("Merge  ?  →  release   (forked from release)   on box"));
    }

    // Each choice sends its own request; a merge waits for the host, closing declines.
    void choicesSendTheirRequest_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<bool>("staysShown");
        // The two merge rows differ in the cleanup flag alone. They keep the panel open because
        // the host has yet to report how the merge went, while a refusal needs no such report.
        QTest::newRow("Merge & Delete") << "mergeDelete" << fields("d-1", true, true) << true;
        QTest::newRow("Just Merge") << "justMerge" << fields("d-1", true, false) << true;
        QTest::newRow("Close") << "close" << fields("d-1", false, true) << false;
    }
    void choicesSendTheirRequest()
    {
        QFETCH(QString, button);
        QFETCH(QJsonObject, request);
        QFETCH(bool, staysShown);
        HostWindow w;
        w.pending(decision("d-1"));
        QRVNDiffReviewPanel *panel = w.panel;
        panel->pillClicked();
        QCOMPARE(panel->presentation(), Presentation::expanded);
        // No countdown ran, so opening the review asks no hold.
        QVERIFY(w.sent("decision.hold").isEmpty());

        // Clicks the real buttons, so their connections to the panel are tested as well. A name
        // that matches neither merge button means the Close button.
        QPushButton *target = button == "mergeDelete" ? panel->mergeDeleteButton()
                            : button == "justMerge"   ? panel->justMergeButton()
                                                      : panel->closeButton();
        target->click();
        QCOMPARE(w.sent("decision.resolve"), QList<QJsonObject>{request});
        QCOMPARE(!panel->isHidden(), staysShown);
        if (staysShown) {
            QCOMPARE(panel->status(), QStringLiteral("Merging on box…"));
            // With both buttons disabled, a second click cannot send a second request while the
            // first is under way.
            QVERIFY(!panel->justMergeButton()->isEnabled() && !panel->mergeDeleteButton()->isEnabled());
            // The host's word closes it.
            w.resolved("d-1", "merged");
            QVERIFY(panel->isHidden());
        } else {
            QVERIFY(!panel->remoteDecisionID());
        }
        QVERIFY(!panel->isVisibleForUpdates());
        // Nothing further reaches the host, whatever the reply of the request.
        QTest::qWait(20);
        QCOMPARE(w.sent("decision.resolve").size(), 1);
    }

    // A merge request the host did not take says so and lets the owner try again.
    void failedMergeRequestIsShown_data()
    {
        QTest::addColumn<HostClient::Reply>("failure");
        QTest::addColumn<QString>("status");
        // The host's own message is shown just for an error of kind host. The other two kinds come
        // with an empty message and get a fixed text of their own.
        QTest::newRow("host refused") << failed(ErrorKind::host, "decision is in flight")
                                      << "Not sent to the host: decision is in flight";
        QTest::newRow("timed out") << failed(ErrorKind::timedOut, QString())
                                   << "Not sent to the host: the host did not answer in time";
        QTest::newRow("offline") << failed(ErrorKind::offline, QString())
                                 << "Not sent to the host: not connected to the host";
    }
    void failedMergeRequestIsShown()
    {
        QFETCH(HostClient::Reply, failure);
        QFETCH(QString, status);
        HostWindow w;
        // Replies are used in the order of the requests: the diff is asked for when the decision
        // arrives, so the failure has to be second to meet the merge request.
        w.client.replies = {ok({{"diff", "+one"}}), failure};
        w.pending(decision("d-1"));
        w.panel->pillClicked();
        w.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        QTRY_COMPARE_WITH_TIMEOUT(w.panel->status(), status, 30000);
        // The failure makes both buttons usable again; the decision is still open and can be
        // answered with either choice.
        QVERIFY(w.panel->justMergeButton()->isEnabled() && w.panel->mergeDeleteButton()->isEnabled());
        QVERIFY(!w.panel->isHidden());

        // Trying again sends again; this time the host takes it.
        w.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::mergeAndDelete);
        QCOMPARE(w.sent("decision.resolve"), (QList<QJsonObject>{fields("d-1", true, false), fields("d-1", true, true)}));
        QCOMPARE(w.panel->status(), QStringLiteral("Merging on box…"));
        // Runs the event loop so that a reply to the second request can arrive. The status must
        // outlast it, as a request that was taken is not yet a finished merge.
        QTest::qWait(20);
        QCOMPARE(w.panel->status(), QStringLiteral("Merging on box…"));
    }

    // The host's countdown: its start rounded up, a hold when the owner opens the pill
    // while it runs, and nothing merged here when it ends.
    void hostCountdownAndHold()
    {
        HostWindow w;
        // The fraction leaves room for the time the test itself takes: as long as less than 0.9 s
        // pass before the check, more than 100 s remain and round up to 101.
        w.pending(decision("d-1", secondsFromNow(100.9)));
        QRVNDiffReviewPanel *panel = w.panel;
        QCOMPARE(panel->autoMergeRemaining(), std::optional<qint64>(101));
        QVERIFY(panel->pill()->text().endsWith(QStringLiteral("  ⏱ auto-merge & delete in 101s · click to cancel")));

        panel->pillClicked();
        // The hold goes out in the same call that opens the pill, and the countdown is dropped
        // here without waiting for the host's reply.
        QCOMPARE(w.sent("decision.hold"), (QList<QJsonObject>{QJsonObject{{"decision", "d-1"}}}));
        QVERIFY(!panel->remoteAutoMergeAt());
        QVERIFY(!panel->autoMergeRemaining());
        QCOMPARE(panel->presentation(), Presentation::expanded);

        // Parked again, nothing counts down and a second opening asks no second hold.
        panel->laterClicked();
        QCOMPARE(panel->presentation(), Presentation::minimized);
        QVERIFY(!panel->autoMergeRemaining());
        panel->pillClicked();
        QCOMPARE(w.sent("decision.hold").size(), 1);
        // A hold stops the clock but is no answer, so the decision remains open for the owner.
        QVERIFY(w.sent("decision.resolve").isEmpty());
    }

    void hostCountdownEndsWithoutMerging_data()
    {
        QTest::addColumn<double>("offset");
        QTest::addColumn<qint64>("start");
        // A time 5 s in the past does not give a negative count but starts at 0; half a second
        // left rounds up to 1.
        QTest::newRow("time already passed") << -5.0 << qint64(0);
        QTest::newRow("half a second left") << 0.5 << qint64(1);
    }
    void hostCountdownEndsWithoutMerging()
    {
        QFETCH(double, offset);
        QFETCH(qint64, start);
        HostWindow w;
        // Short ticks make the end of the countdown come quickly, and they are set before the
        // decision starts it.
        w.panel->setTickIntervalForTesting(10);
        // The host's countdown does not wait for this window to be in front.
        w.panel->setWindowActiveForTesting([] { return false; });
        w.pending(decision("d-1", secondsFromNow(offset)));
        QCOMPARE(w.panel->autoMergeRemaining(), std::optional<qint64>(start));
        QTRY_COMPARE_WITH_TIMEOUT(w.panel->autoMergeRemaining(), std::optional<qint64>(0), 30000);
        QVERIFY(w.panel->pill()->text().endsWith(QStringLiteral("merging now…")));
        // Leaves time for several more ticks of 10 ms after zero. None of them may send a request:
        // the pill says that the merge is happening, but the host performs it and the panel waits
        // for its word.
        QTest::qWait(50);
        QVERIFY(w.sent("decision.resolve").isEmpty());
        QCOMPARE(w.panel->status(), QString());
        QVERIFY(!w.panel->isHidden());
        QCOMPARE(w.panel->presentation(), Presentation::minimized);
    }

    // The same decision announced again only brings its time; a time gone stops the pill.
    void reannouncedDecisionOnlyRefreshes()
    {
        HostWindow w;
        w.pending(decision("d-1", secondsFromNow(100)));
        QVERIFY(w.panel->autoMergeRemaining());
        // Puts a status on the panel, so that a repeat which wrongly restarted the review would be
        // seen to clear it.
        w.panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::justMerge);
        QCOMPARE(w.panel->status(), QStringLiteral("Merging on box…"));

        // The repeat carries no merge time, which ends the running countdown. The status and the
        // single diff request show that the review itself went on.
        w.link.receiveDecisionList({{"decisions", QJsonArray{decision("d-1")}}});
        QVERIFY(!w.panel->autoMergeRemaining());
        QVERIFY(!w.panel->remoteAutoMergeAt());
        QVERIFY(!w.panel->pill()->text().contains(QStringLiteral("⏱")));
        QCOMPARE(w.panel->status(), QStringLiteral("Merging on box…"));
        QCOMPARE(w.sent("decision.diff").size(), 1);

        // Once closed, the same decision listed again is a new review.
        w.panel->closeClicked();
        // Closing ended the review on this side, but the host still lists the decision. The
        // listing wins: the panel opens again with an empty status and asks for the diff a second
        // time.
        w.link.receiveDecisionList({{"decisions", QJsonArray{decision("d-1")}}});
        QVERIFY(!w.panel->isHidden());
        QCOMPARE(w.panel->status(), QString());
        QCOMPARE(w.sent("decision.diff").size(), 2);
    }

    // How the host's resolution ends the review shown.
    void resolutionOutcomes_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("status"); // empty: the review is hidden
        QTest::newRow("merged") << "merged" << std::optional<QString>() << QString();
        QTest::newRow("declined") << "declined" << std::optional<QString>() << QString();
        // An empty outcome closes the review just as a merge does; of the outcomes tried here,
        // "failed" alone keeps it open.
        QTest::newRow("no outcome") << "" << std::optional<QString>() << QString();
        QTest::newRow("failed with error") << "failed" << std::optional<QString>("conflict in a.txt")
                                           << "Failed on box: conflict in a.txt — the crown was told.";
        QTest::newRow("failed without error") << "failed" << std::optional<QString>()
                                              << "Failed on box: git error — the crown was told.";
        // An error that is present but empty gets the same "git error" text as a missing one, so
        // the status does not end up with a gap.
        QTest::newRow("failed with empty error") << "failed" << std::optional<QString>(QString())
                                                 << "Failed on box: git error — the crown was told.";
    }
    void resolutionOutcomes()
    {
        QFETCH(QString, outcome);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, status);
        HostWindow w;
        QRVNDiffReviewPanel *panel = w.panel;
        // Starts with a countdown running, so that the resolution can be seen to stop it.
        w.pending(decision("d-1", secondsFromNow(100)));
        QVERIFY(panel->autoMergeRemaining());
        w.resolved("d-1", outcome, error);
        QVERIFY(!panel->autoMergeRemaining());
        QVERIFY(!panel->remoteDecisionID());
        QVERIFY(w.link.decisions().isEmpty());
        if (status.isEmpty()) {
            QVERIFY(panel->isHidden());
            // The steps below apply to the failed rows, where the panel stays open to show the
            // error.
            return;
        }
        QVERIFY(!panel->isHidden());
        QCOMPARE(panel->status(), status);
        // The review was still parked as a pill; a failure expands it without a click, so the
        // owner sees the reason.
        QCOMPARE(panel->presentation(), Presentation::expanded);
        QVERIFY(!panel->justMergeButton()->isEnabled() && !panel->mergeDeleteButton()->isEnabled());

        // From now on nothing merges or counts down, and closing sends nothing.
        panel->laterClicked();
        QCOMPARE(panel->presentation(), Presentation::minimized);
        QVERIFY(!panel->autoMergeRemaining());
        panel->pillClicked();
        panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::mergeAndDelete);
        panel->closeClicked();
        QVERIFY(panel->isHidden());
        // One comparison covers every kind of request: parking, opening, merging and closing after
        // the failure added no hold and no resolve to the first diff request.
        QCOMPARE(w.client.methods(), QStringList{QStringLiteral("decision.diff")});
    }

    // Answers about a decision no longer shown change nothing.
    void staleAnswersAreIgnored()
    {
        HostWindow w;
        w.pending(decision("d-1"));
        // A newer decision takes the panel over from the one shown.
        w.pending(decision("d-2"));
        QCOMPARE(w.panel->remoteDecisionID(), std::optional<QString>(QStringLiteral("d-2")));
        // The decision replaced on screen stays pending on the host: no answer for it.
        QVERIFY(w.sent("decision.resolve").isEmpty());

        // This one passes through the link, which forgets d-1. The two calls after it go to the
        // panel directly, so the panel's own comparison of ids is tested without the link
        // filtering first.
        w.resolved("d-1", "merged");
        w.panel->remoteRequestFailed(QStringLiteral("d-1"), QStringLiteral("lost"));
        w.panel->remoteDecisionResolved(QStringLiteral("d-9"), QStringLiteral("failed"), QStringLiteral("x"));
        // A resolution of a decision the link never knew does not reach the window.
        w.resolved("d-3", "merged");
        QVERIFY(!w.panel->isHidden());
        QCOMPARE(w.panel->remoteDecisionID(), std::optional<QString>(QStringLiteral("d-2")));
        QCOMPARE(w.panel->status(), QString());
        // d-1 left with its resolution and d-3 was never added, so d-2 alone remains.
        QCOMPARE(w.link.decisions().keys(), QStringList{QStringLiteral("d-2")});
    }

    // A listing keeps this project's decisions only; one missing from a later listing is
    // gone, and the review of it closes.
    void listingsReportGoneDecisions()
    {
        HostWindow w;
        // Four entries, one of which fits: the first belongs to another project, 7 is not an
        // object, and the last has an id but none of the other fields. The bad entries are skipped
        // without spoiling the rest of the list.
        w.link.receiveDecisionList(
            {{"decisions", QJsonArray{decision("x-1", std::nullopt, "merge", "/srv/other"), decision("d-1"), 7,
                                      QJsonObject{{"id", "bad"}}}}});
        QCOMPARE(w.link.decisions().keys(), QStringList{QStringLiteral("d-1")});
        QCOMPARE(w.panel->remoteDecisionID(), std::optional<QString>(QStringLiteral("d-1")));
        // An event for another project is not shown either.
        w.pending(decision("x-2", std::nullopt, "merge", "/srv/other"));
        QCOMPARE(w.panel->remoteDecisionID(), std::optional<QString>(QStringLiteral("d-1")));

        // A listing states all that is pending, so an empty one means d-1 is gone. The link drops
        // it and the panel closes, without sending a refusal for something the host has already
        // ended.
        w.link.receiveDecisionList({{"decisions", QJsonArray{}}});
        QVERIFY(w.link.decisions().isEmpty());
        QVERIFY(w.panel->isHidden());
        QVERIFY(w.sent("decision.resolve").isEmpty());
    }

    // A local review replaces a host's decision without declining it; the host's late diff
    // and its later resolution do not touch the local review.
    void localReviewReplacesRemote()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("host-local")));
        HostWindow w;
        RecordingGate gate;
        HeldLoader loader;
        QRVNDiffReviewPanel *panel = w.panel;
        const HostDecisionInfo d = *HostDecisionInfo::fromJson(decision("d-1", secondsFromNow(100)));
        // Presented to the panel directly, so the gate records what would be sent and the loader
        // holds the diff back until the test releases it.
        panel->presentRemote(d, gate.gate("d-1"), loader.loader());
        QCOMPARE(loader.calls, 1);

        Answers answers;
        panel->present(project.worktree, project.branch, project.root, false, answers.completion());
        QCOMPARE(gate.declines, 0);
        QVERIFY(!panel->remoteDecisionID());
        QVERIFY(!panel->remoteAutoMergeAt());
        QVERIFY(!panel->autoMergeRemaining());
        QVERIFY(!panel->prButton()->isHidden());
        QVERIFY(!panel->recapToggleButton()->isHidden());
        QCOMPARE(panel->title(), QStringLiteral("Merge  quorvane/feature  →  main   (forked from main)"));
        // The local diff has to be on screen before the host's late one is released below;
        // otherwise the test could not tell whether it was overwritten.
        QTRY_VERIFY_WITH_TIMEOUT(panel->diffText().contains(QStringLiteral("feature.txt")), 60000);

        // The callback of the replaced review can still be called; its text is dropped because the
        // panel no longer shows that decision.
        loader.callback(QStringLiteral("the host's diff"));
        QVERIFY(panel->diffText().contains(QStringLiteral("feature.txt")));
        panel->remoteDecisionResolved(QStringLiteral("d-1"), QStringLiteral("merged"), std::nullopt);
        QVERIFY(!panel->isHidden());
        QVERIFY(answers.got.isEmpty());

        // The owner's Close answers the local caller only.
        panel->closeClicked();
        QCOMPARE(answers.got.size(), 1);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::declined);
        QCOMPARE(gate.declines, 0);
        QVERIFY(gate.merges.isEmpty());
        // Lets the review's jobs finish before the window and the project go out of scope.
        settleBackgroundWork();
    }

    // A host's decision replaces a local review: the local caller hears "declined" at once
    // and the local review's late diff does not overwrite the host's.
    void remoteReplacesLocalReview()
    {
        MergeProject project;
        QVERIFY(project.make(QStringLiteral("local-host")));
        HostWindow w;
        QRVNDiffReviewPanel *panel = w.panel;
        // Taken before any review is shown, to be compared after the merge click: a merge made in
        // the local repository would change it.
        const qsizetype parents = project.headParents();
        Answers answers;
        panel->present(project.worktree, project.branch, project.root, true, answers.completion());
        RecordingGate gate;
        HeldLoader loader;
        panel->presentRemote(*HostDecisionInfo::fromJson(decision("d-1")), gate.gate("d-1"), loader.loader());
        QCOMPARE(answers.got.size(), 1);
        QCOMPARE(answers.got[0].kind, ReviewOutcome::Kind::declined);
        QVERIFY(panel->prButton()->isHidden());

        // Gives the local review's answers their chance to arrive. Without this the checks below
        // could pass merely because the local diff was not ready yet.
        settleBackgroundWork();
        QCOMPARE(panel->diffText(), QStringLiteral("Loading diff from box…"));
        QCOMPARE(panel->recapText(), QString());
        QVERIFY(!panel->pill()->text().contains(QStringLiteral("quorvane/feature")));
        loader.callback(QStringLiteral("+host"));
        QCOMPARE(panel->diffText(), QStringLiteral("+host"));
        QCOMPARE(answers.got.size(), 1);

        // Merging goes to the host, never to the local repository.
        panel->pillClicked();
        panel->mergeClicked(QRVNDiffReviewPanel::MergeChoice::mergeAndDelete);
        // The single entry is the cleanup flag of merge and delete. The local repository keeps
        // both its head and the branch that this choice would remove.
        QCOMPARE(gate.merges, QList<bool>{true});
        QCOMPARE(project.headParents(), parents);
        QVERIFY(project.hasBranch(project.branch));
    }

    // The window closing leaves the decision pending on the host; the link's later news
    // and the diff's late reply reach nothing.
    void windowClosedWhileShown()
    {
        HostWindow w;
        // This reply is queued but not yet delivered when the window closes, as the event loop
        // does not run in between.
        w.client.replies.push_back(ok({{"diff", "+late"}}));
        w.pending(decision("d-1", secondsFromNow(100)));
        QVERIFY(!w.panel->isHidden());
        w.close();
        // The link outlives the controller here, so events can still reach it. A window still
        // listening would ask for the diff of d-2, which would show in the client's list.
        w.pending(decision("d-2"));
        w.resolved("d-1", "failed", QStringLiteral("x"));
        QTest::qWait(20);
        QCOMPARE(w.client.methods(), QStringList{QStringLiteral("decision.diff")});
        // Closing has to clear both handlers, since the controller they served is deleted and a
        // later event would call into it.
        QVERIFY(!w.link.onDecisionPending && !w.link.onDecisionResolved);
    }

    // A close decision asks in a sheet; both answers reach the host.
    void closeDecisionAsks_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("approve");
        // The number is the button's position in the alert's list: 0 is Close and approves, 1 is
        // Cancel and refuses.
        QTest::newRow("Close") << 0 << true;
        QTest::newRow("Cancel") << 1 << false;
    }
    void closeDecisionAsks()
    {
        QFETCH(int, button);
        QFETCH(bool, approve);
        ScriptedDialogPresenter dialogs;
        dialogs.buttons = {button};
        HostWindow w;
        w.pending(decision("c-1", std::nullopt, "close"));
        QCOMPARE(dialogs.alerts.size(), 1);
        const DialogPresenter::Alert &alert = dialogs.alerts[0];
        QCOMPARE(alert.message, QStringLiteral("Close \"worker\"?"));
        QCOMPARE(alert.informativeText, QStringLiteral("The crown asks to close the worker.\n\n(on box)"));
        QCOMPARE(alert.buttons, (QStringList{QStringLiteral("Close"), QStringLiteral("Cancel")}));
        // The sheet is answered within the announcement itself, so the request is already there.
        // Either answer carries cleanup true.
        QCOMPARE(w.sent("decision.resolve"), QList<QJsonObject>{fields("c-1", approve, true)});
        QVERIFY(w.panel->isHidden());

        // Answered, the same decision listed again asks again.
        w.link.receiveDecisionList({{"decisions", QJsonArray{decision("c-1", std::nullopt, "close")}}});
        QCOMPARE(dialogs.alerts.size(), 2);
    }

    // One sheet per decision at a time; a sheet settled by the host or by detaching answers
    // nothing.
    void closeSheetEndsUnanswered()
    {
        ScriptedDialogPresenter dialogs;
        // Keeps the sheet open without an answer, so the test can settle the decision while the
        // question is still standing.
        dialogs.holdSheets = true;
        HostWindow w;
        w.pending(decision("c-1", std::nullopt, "close"));
        w.link.receiveDecisionList({{"decisions", QJsonArray{decision("c-1", std::nullopt, "close")}}});
        QCOMPARE(dialogs.held.size(), 1);

        w.resolved("c-1", "approved");
        // False means that the answer found no sheet waiting: the host's resolution had already
        // ended it.
        QVERIFY(!dialogs.answerHeld(0, 0));

        w.pending(decision("c-2", std::nullopt, "close"));
        // The sheet of c-1 no longer counts, so the one held now belongs to c-2.
        QCOMPARE(dialogs.held.size(), 1);
        w.close();
        QVERIFY(!dialogs.answerHeld(0, 0));
        QVERIFY(w.sent("decision.resolve").isEmpty());
    }

    // The real sheet goes away unanswered when its question is settled elsewhere, and
    // answers with its button otherwise.
    void realSheetEndsWithItsLifetime()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QList<int> answers;
        DialogPresenter::Alert alert{QStringLiteral("Close it?"), QString(),
                                     {QStringLiteral("Close"), QStringLiteral("Cancel")},
                                     DialogPresenter::Style::informational};
        // The sheet is tied to this object: destroying it takes the sheet down without calling the
        // answer callback.
        auto lifetime = std::make_unique<QObject>();
        DialogPresenter::shared().showSheetWhile(alert, &window, lifetime.get(), [&answers](int b) { answers << b; });
        QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<QMessageBox *>().size(), 1, 30000);
        lifetime.reset();
        QTRY_VERIFY_WITH_TIMEOUT(window.findChildren<QMessageBox *>().isEmpty(), 30000);
        QVERIFY(answers.isEmpty());

        lifetime = std::make_unique<QObject>();
        DialogPresenter::shared().showSheetWhile(alert, &window, lifetime.get(), [&answers](int b) { answers << b; });
        QTRY_COMPARE_WITH_TIMEOUT(window.findChildren<QMessageBox *>().size(), 1, 30000);
        QMessageBox *box = window.findChildren<QMessageBox *>().first();
        QCOMPARE(box->buttons().size(), 2);
        // The button is found by its text, because QMessageBox may order its buttons differently
        // on each platform. The answer is still the position in the alert's own list, so Cancel
        // gives 1.
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == QStringLiteral("Cancel"))
                b->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(answers, QList<int>{1}, 30000);
        // The sheet has been answered by now, so ending its lifetime must not add a second answer.
        lifetime.reset();
        QCOMPARE(answers, QList<int>{1});
    }
};

QRVN_TEST(HostReviewTest)
} // namespace TestFile_HostReviewTest

#include "HostReviewTest.moc"
