/*
 * Drives the restart of a crown session from begin() through to the replacement session, along
 * with the helpers that format, describe and read its brief. A scenario builds a RestartWindow,
 * calls begin(), waits for the wrap-up request to reach the crown's terminal, then moves the
 * window's clock and the crown's monitor by hand to steer the coordinator's polling. Results are
 * read from the panel, the session list, the recorded dialogs and the text typed into the crown.
 * Typing and digest work finish asynchronously, so checks that some text was not typed come only
 * after drain() has seen its marker arrive.
 */
#include "QRVNClampedLabel.h"
#include "RestartWindow.h"
#include "ScriptedDialogPresenter.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThreadPool>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace TestFile_RestartCrownCoordinatorTest {
namespace {
// Holds the four section headings the coordinator looks for, so it raises no issues. It counts as
// 10 lines: nine lines of text plus the empty piece after the last newline. The quotes around
// $(touch pwned) matter: pasted into a single-quoted shell argument, they would close it and leave
// the substitution exposed to the shell.
const QString kBrief = QStringLiteral("# Бриф\n## Что сделано\n- ветка feature/login слита\n## Открытые хвосты\n- нет\n"
                                      "## Следующий шаг\n- релиз\n## Договорённости\n- '$(touch pwned)' не запускать\n");

// Creates the parent folder first, because QFile does not make missing folders. The file is closed
// when the function returns, so its content is flushed before the caller uses the returned path.
QString writeFile(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
    return path;
}

QString status(const RestartWindow &w)
{
    return w.panel->statusLabel()->text();
}

// Types a marker and waits for it: everything typed before it has arrived by then.
bool drain(Session *crown)
{
    // The random number keeps a marker from matching one left by an earlier call, since typed() is
    // searched as a whole.
    const QString marker = QStringLiteral("MARK-") + QString::number(QRandomGenerator::global()->generate());
    crown->sendText(marker, false);
    return QTest::qWaitFor([&] { return RestartWindow::typed(crown).contains(marker); }, 60000);
}
}

// Scenarios that need a window build their own under a distinct name, so no project folder or
// session carries over between them. The presenter is declared before the window and therefore
// outlives it. Slots ending in _data fill the table for the slot of the same name, which Qt Test
// runs once per row.
class RestartCrownCoordinatorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void formatElapsed_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << 42.0 << QStringLiteral("42с");
        // Seconds are cut, not rounded: 59.9 stays 59 and does not become a full minute.
        QTest::newRow("fraction dropped") << 59.9 << QStringLiteral("59с");
        QTest::newRow("minutes and seconds") << 125.0 << QStringLiteral("2м 5с");
        QTest::newRow("one minute") << 60.0 << QStringLiteral("1м 0с");
        // 599 s is 9 * 60 + 59 and still shows its seconds. In the next row 905 s is 15 * 60 + 5,
        // and the 5 is dropped.
        QTest::newRow("last with seconds") << 599.0 << QStringLiteral("9м 59с");
        QTest::newRow("minutes only") << 905.0 << QStringLiteral("15м");
        // A negative span is shown as zero, so a clock set back during the wait never puts a minus
        // sign in the status.
        QTest::newRow("clock went back") << -3.0 << QStringLiteral("0с");
    }
    void formatElapsed()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(RestartCrownCoordinator::formatElapsed(seconds), text);
    }

    void describe_data()
    {
        using Issue = RestartCrown::BriefIssue;
        QTest::addColumn<QList<Issue>>("issues");
        QTest::addColumn<QString>("text");
        // No issues must give an empty text, which is what the review's issues label shows for a
        // complete brief.
        QTest::newRow("none") << QList<Issue>{} << QString();
        // Several issues are joined in list order with a space between the sentences, and the
        // missing section names are joined with commas.
        QTest::newRow("long and sections")
            << QList<Issue>{Issue::tooLong(81), Issue::missingSections({"Следующий шаг", "Договорённости"})}
            << QStringLiteral("Бриф длинный (81 строк): такой вымоет первым же компактом. "
                              "Нет разделов: Следующий шаг, Договорённости.");
        QTest::newRow("empty") << QList<Issue>{Issue::emptyBrief()}
                               << QStringLiteral("Бриф пуст — новая корона стартует без контекста.");
        QTest::newRow("missing") << QList<Issue>{Issue::missingBrief()}
                                 << QStringLiteral("Бриф не записан — новая корона стартует без контекста.");
    }
    void describe()
    {
        QFETCH(QList<RestartCrown::BriefIssue>, issues);
        QFETCH(QString, text);
        QCOMPARE(RestartCrownCoordinator::describe(issues), text);
    }

    // Blocked windows alert with the rule's text and change nothing; the menu item is off.
    void blockedBegin_data()
    {
        // Adding 10 packs the exited flag into the same number: role % 10 gives the role back and
        // role >= 10 gives the flag. This works only while SessionRole values stay below 10.
        QTest::addColumn<QList<int>>("roles"); // SessionRole values; 10 + role: exited
        QTest::addColumn<bool>("projectDir");
        QTest::addColumn<int>("blocker");
        QTest::newRow("no crown") << QList<int>{int(SessionRole::plain)} << true << int(RestartCrown::Blocker::noCrown);
        QTest::newRow("duty only") << QList<int>{int(SessionRole::duty)} << true << int(RestartCrown::Blocker::dutyOnly);
        QTest::newRow("crown exited") << QList<int>{10 + int(SessionRole::orchestrator)} << true
                                      << int(RestartCrown::Blocker::crownExited);
        QTest::newRow("no project folder") << QList<int>{int(SessionRole::orchestrator)} << false
                                           << int(RestartCrown::Blocker::noProjectDir);
    }
    void blockedBegin()
    {
        QFETCH(QList<int>, roles);
        QFETCH(bool, projectDir);
        QFETCH(int, blocker);
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-blocked-") + QString::number(blocker));
        for (int role : roles)
            w.addBare(QStringLiteral("tab"), SessionRole(role % 10), role >= 10);
        if (!projectDir)
            w.manager->setProjectDir(std::nullopt);
        // canRestart() is what turns the menu item off, but begin() is still called directly,
        // because it has to refuse on its own as well.
        QVERIFY(!w.coordinator->canRestart());
        w.coordinator->begin();
        // One alert adds three entries to shown: title, message and the button chosen. Comparing
        // the whole list also proves that no second dialog appeared.
        QCOMPARE(dialogs.shown, QStringList({"Перезапуск короны",
                                             RestartCrown::blockerText(RestartCrown::Blocker(blocker)), "OK"}));
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->isRunning());
    }

    // The whole ritual with a stand-in crown: wrap-up typed, the brief written while the
    // crown still works, two quiet polls, the review, and the owner's word replaces the crown.
    void restartWithBrief()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-full"));
        // The brief goes to a separate folder and only its path is handed to the agent. The test
        // never writes the handoff file itself, so a brief found there came from the crown.
        const QString source = writeFile(TestHome::makeDir("restart-full-src") + "/brief.md", kBrief);
        w.addBare(QStringLiteral("notes"), SessionRole::plain);
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator, source);
        // The id is copied now because the session behind this pointer is replaced at the end;
        // after that the pointer is only compared, not followed.
        const QUuid crownID = crown->id();
        // Taken straight after the crown is added, while the last monitor in the list is still the
        // crown's.
        ScriptedStateMonitor *monitor = w.monitors.last();
        Session *worker = w.addBare(QStringLiteral("Wren"), SessionRole::plain);
        worker->setParentOrchestratorId(crownID);
        QVERIFY(w.coordinator->canRestart());

        w.coordinator->begin();
        QVERIFY(w.coordinator->isRunning());
        QVERIFY(!w.panel->isHidden());
        QVERIFY(w.panel->isSpinning());
        QCOMPARE(status(w), QStringLiteral("Собираю выжимку из транскрипта короны…"));
        QCOMPARE(w.panel->height(), QRVNRestartCrownPanel::waitingHeight);
        QVERIFY(!w.coordinator->canRestart());
        // A second begin() during a restart only raises an alert. Entry 1 of shown is the message,
        // and value(1) gives an empty string if no dialog came, so the comparison fails cleanly.
        w.coordinator->begin();
        QCOMPARE(dialogs.shown.value(1), QStringLiteral("Перезапуск короны уже идёт."));

        QTRY_VERIFY2_WITH_TIMEOUT(RestartWindow::typed(crown).contains("[quorvane] ПЕРЕЗАПУСК КОРОНЫ"),
                                  qPrintable(crown->terminalView()->currentScreenText() + "|" + status(w) + "|"
                                             + QString::number(crown->heldTickets().size())),
                                  60000);
        // Reporting the crown as busy keeps the wait open once the brief is on disk. Without it
        // the review could open before the intermediate status is seen.
        monitor->report(SessionState::generating);
        QVERIFY(RestartWindow::typed(crown).contains("`" + w.handoff() + "`"));
        QTRY_VERIFY_WITH_TIMEOUT(status(w).startsWith(QStringLiteral("Бриф записан, жду, пока корона договорит — ")), 30000);
        // Still working: the brief alone does not end the wait.
        QTest::qWait(200);
        QVERIFY(w.panel->briefView()->isHidden());

        // The clock moves only when the test moves it, so 20 * 60 = 1200 s gives exactly "20м" in
        // the status below, however long the run really takes.
        w.clock = w.clock.addSecs(20 * 60);
        monitor->report(SessionState::idle);
        QTRY_VERIFY_WITH_TIMEOUT(!w.panel->briefView()->isHidden(), 30000);
        QCOMPARE(status(w), QStringLiteral("Корона закончила за 20м. 10 строк, разделов 4 из 4 → .quorvane/handoff.md"));
        QCOMPARE(w.panel->issuesLabel()->text(), QString());
        QCOMPARE(w.panel->briefView()->toPlainText(), kBrief);
        QCOMPARE(w.panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));
        QCOMPARE(w.panel->height(), QRVNRestartCrownPanel::reviewHeight);
        QVERIFY(!w.panel->isSpinning());

        w.panel->primaryButton()->click();
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->isRunning());
        // The new session takes over the crown's id. That is why the worker's parent link still
        // resolves without being rewritten.
        Session *fresh = w.manager->sessionWithId(crownID);
        QVERIFY(fresh && fresh != crown);
        // The crown stood second, after "notes" and before "Wren", and its replacement must take
        // the same place instead of going to the end.
        QCOMPARE(w.manager->sessions().indexOf(fresh), 1);
        QCOMPARE(w.manager->activeSession(), fresh);
        QCOMPARE(worker->parentOrchestratorId(), std::optional<QUuid>(crownID));
        // A file with this name in the working folder would mean that a shell had executed the
        // substitution inside the brief.
        QVERIFY(!QFile::exists(*fresh->worktreePath() + QStringLiteral("/pwned")));
    }

    // A brief left from before is not a new brief: the wait goes on, the stall text shows
    // once after 900 s and stays, and the crown's end opens the review with the old file.
    void oldBriefWaitsUntilTheCrownEnds()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-old"));
        // Written before begin(), so the coordinator meets it as a file that was already there and
        // not as the crown's answer.
        writeFile(w.handoff(), QStringLiteral("старый бриф\n"));
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        QTRY_VERIFY(status(w).startsWith(QStringLiteral("Корона подводит итоги — ")));

        // 905 s is just past the 900 s limit and formats as "15м".
        w.clock = w.clock.addSecs(905);
        const QString stall = QStringLiteral("Корона молчит уже 15м — можно подождать ещё или отменить.");
        QTRY_COMPARE(status(w), stall);
        // The total is now 1505 s, which would read "25м" if the text were rebuilt on each poll.
        // The unchanged "15м" shows that it is set once.
        w.clock = w.clock.addSecs(600);
        QTest::qWait(200);
        QCOMPARE(status(w), stall);
        QVERIFY(w.panel->briefView()->isHidden());

        // Ending the process is the other way out of the wait: the review opens with whatever file
        // exists, even one that is not new.
        crown->terminalView()->terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(!w.panel->briefView()->isHidden(), 60000);
        // "старый бриф" plus the empty piece after its newline makes 2 lines. It has no headings,
        // so the issues label lists all four sections.
        QVERIFY(status(w).startsWith(QStringLiteral("Корона завершилась, не дописав ритуал. Вот что успела оставить: 2 строк")));
        QCOMPARE(w.panel->briefView()->toPlainText(), QStringLiteral("старый бриф\n"));
        QCOMPARE(w.panel->issuesLabel()->text(),
                 QStringLiteral("Нет разделов: Что сделано, Открытые хвосты, Следующий шаг, Договорённости."));
        QCOMPARE(w.panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));
    }

    // A brief left dated a day ahead (written before the clock was set back): the crown's
    // new brief, dated now, is still a write and ends the wait.
    void briefLeftDatedAheadOfTheClock()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-ahead"));
        writeFile(w.handoff(), QStringLiteral("старый бриф\n"));
        {
            // ReadWrite without Truncate keeps the content, and setFileTime() needs an open file.
            // The inner scope closes it before the crown writes to the same path.
            QFile old(w.handoff());
            QVERIFY(old.open(QIODevice::ReadWrite));
            // The crown's brief will carry an earlier time than this one. A test for "newer than
            // before" would miss it and wait on, so any change of the time has to count.
            QVERIFY(old.setFileTime(QDateTime::currentDateTimeUtc().addDays(1), QFileDevice::FileModificationTime));
        }
        const QString source = writeFile(TestHome::makeDir("restart-ahead-src") + "/brief.md", kBrief);
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator, source);
        ScriptedStateMonitor *monitor = w.monitors.last();
        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        monitor->report(SessionState::generating);
        QTRY_VERIFY_WITH_TIMEOUT(status(w).startsWith(QStringLiteral("Бриф записан, жду, пока корона договорит — ")),
                                 30000);
        monitor->report(SessionState::idle);
        QTRY_VERIFY_WITH_TIMEOUT(!w.panel->briefView()->isHidden(), 30000);
        QVERIFY(status(w).startsWith(QStringLiteral("Корона закончила за ")));
        QCOMPARE(w.panel->briefView()->toPlainText(), kBrief);
    }

    // Cancel before the digest arrives: the crown hears the cancel line, never the wrap-up.
    void cancelWhilePreparing()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-cancel"));
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        w.coordinator->begin();
        // No event loop runs between begin() and this click, so a digest made on another thread
        // cannot have been delivered yet.
        w.panel->cancelButton()->click();
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->isRunning());
        // Lets the background work end and then delivers its posted result. A late digest thus
        // gets its chance to type the wrap-up before the checks look for it.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(drain(crown));
        const QString typed = RestartWindow::typed(crown);
        // startsWith proves that the cancel line was the first thing typed, and the next check
        // that no wrap-up followed it.
        QVERIFY2(typed.startsWith(QStringLiteral("[quorvane] перезапуск короны отменён — продолжаем работу.")),
                 qPrintable(typed));
        QVERIFY(!typed.contains(QStringLiteral("ПЕРЕЗАПУСК")));
        QVERIFY(dialogs.shown.isEmpty());
    }

    // A crown still starting, or at its start-up question, holds what is typed into it until
    // its prompt shows. Cancelled meanwhile, the wrap-up must not go out with the cancel
    // line after it: the crown would run the whole closing ritual and overwrite the brief.
    void cancelWhileTheWrapUpWaitsForThePrompt()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-held"));
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        // The crown's clock stands still: a loaded machine never lets its 30 s wait run out.
        crown->setClock([at = QDateTime::currentDateTimeUtc()] { return at; });
        // Has to come before begin(), so that the wrap-up is held as a ticket and not typed at
        // once.
        crown->beginStartupWait();
        w.coordinator->begin();
        // A held ticket shows that the wrap-up is already queued. Cancelling now must withdraw it,
        // which is a different path from cancelling before the digest arrives.
        QTRY_VERIFY_WITH_TIMEOUT(!crown->heldTickets().isEmpty(), 60000);
        QTRY_VERIFY(status(w).startsWith(QStringLiteral("Транскрипт недоступен")));
        w.panel->cancelButton()->click();
        QVERIFY(w.panel->isHidden());
        QVERIFY(!w.coordinator->isRunning());

        w.monitors.last()->report(SessionState::userInput); // the prompt shows: what waits goes out
        // An empty ticket list means nothing is waiting any more, so the drain marker is typed
        // behind everything that was released.
        QTRY_VERIFY_WITH_TIMEOUT(crown->heldTickets().isEmpty(), 30000);
        QVERIFY(drain(crown));
        const QString typed = RestartWindow::typed(crown);
        QVERIFY2(typed.startsWith(QStringLiteral("[quorvane] перезапуск короны отменён — продолжаем работу.")),
                 qPrintable(typed));
        QVERIFY2(!typed.contains(QStringLiteral("ПЕРЕЗАПУСК")), qPrintable(typed));
        QVERIFY(dialogs.shown.isEmpty());
    }

    // Cancelled and begun again before the first digest came back: each digest belongs to
    // its own start, so the crown is asked to wind down once, not once per digest.
    void restartedBeforeTheFirstDigest()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-again"));
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        // All three calls run without returning to the event loop, so both digests are still
        // outstanding when the second start is under way.
        w.coordinator->begin();
        w.panel->cancelButton()->click();
        w.coordinator->begin();
        QVERIFY(w.coordinator->isRunning());
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        QVERIFY(drain(crown));
        const QString typed = RestartWindow::typed(crown);
        QVERIFY2(typed.startsWith(QStringLiteral("[quorvane] перезапуск короны отменён — продолжаем работу.")),
                 qPrintable(typed));
        // The drain has already finished, so a second wrap-up would be in the text by now. Exactly
        // one means that the digest of the cancelled start was dropped.
        QCOMPARE(typed.count(QStringLiteral("[quorvane] ПЕРЕЗАПУСК КОРОНЫ")), 1);
        QVERIFY(dialogs.shown.isEmpty());
    }

    // Closing the window stops the watch and types nothing more into the crown.
    void windowClosedMeanwhile()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-close"));
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        // Unlike the cancel button, this ends the restart without telling the crown; the check
        // below looks for the word that the cancel line contains.
        w.coordinator->resolvePendingOnWindowClose();
        QVERIFY(!w.coordinator->isRunning());
        QVERIFY(drain(crown));
        QVERIFY(!RestartWindow::typed(crown).contains(QStringLiteral("отменён")));
        const QString before = status(w);
        // 1000 s is beyond the 900 s stall limit, so a single further poll would have changed the
        // status to the stall text. The 200 ms wait gives such a poll time to run.
        w.clock = w.clock.addSecs(1000);
        QTest::qWait(200);
        QCOMPARE(status(w), before); // no poll ran
    }

    // The crown went away before it got its task: the restart ends with the notice.
    void crownGoneBeforeTheWrapUp()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-gone"));
        w.addBare(QStringLiteral("crown"), SessionRole::orchestrator);
        w.coordinator->begin();
        // Index 0 is the crown, the only session. It closes before any event is processed, so the
        // coordinator learns of it only when it comes to hand over the task.
        w.manager->closeSession(0);
        QTRY_VERIFY(!w.coordinator->isRunning());
        QVERIFY(w.panel->isHidden());
        QCOMPARE(dialogs.shown, QStringList({"Перезапуск короны",
                                             "Корона закрылась до того, как получила задание. Перезапуск отменён.",
                                             "OK"}));
    }

    // Whatever stands at the handoff path, only a regular file is a brief; the others are
    // refused without blocking the main thread.
    void readBrief_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("isBrief");
        QTest::newRow("regular file") << "file" << true;
        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("fifo") << "fifo" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("symbolic link") << "link" << false;
        QTest::newRow("device") << "device" << false;
    }
    void readBrief()
    {
        QFETCH(QString, kind);
        QFETCH(bool, isBrief);
        const QString dir = TestHome::makeDir(QStringLiteral("brief-kind-") + kind);
        const QString path = dir + QStringLiteral("/handoff.md");
        const QString target = writeFile(dir + QStringLiteral("/real.md"), kBrief);
        // Differs from path only for the device row. The "missing" row matches no branch below, so
        // nothing is created at path and the read meets an absent file.
        QString at = path;
        if (kind == QLatin1String("file"))
            writeFile(path, kBrief);
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QDir().mkpath(path);
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(target, path));
        else if (kind == QLatin1String("device"))
            at = QStringLiteral("/dev/zero");
        // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never reaches an
        // end, so reading either like an ordinary file would hang here. The link points at a
        // complete brief, so its refusal is due to the link itself and not to the content.
        const std::optional<QString> brief = RestartCrownCoordinator::readBrief(at);
        QCOMPARE(brief.has_value(), isBrief);
        if (isBrief)
            QCOMPARE(*brief, kBrief);
    }

    // A FIFO at the handoff path at review time: shown as no brief, and the new crown
    // starts without one.
    void fifoBriefCountsAsNone()
    {
        ScriptedDialogPresenter dialogs;
        RestartWindow w(QStringLiteral("restart-fifo"));
        // mkfifo() does not create parent folders, so .quorvane has to exist first.
        QDir().mkpath(w.project + QStringLiteral("/.quorvane"));
        QCOMPARE(::mkfifo(QFile::encodeName(w.handoff()).constData(), 0600), 0);
        Session *crown = w.addAgent(QStringLiteral("crown"), SessionRole::orchestrator);
        w.coordinator->begin();
        QTRY_VERIFY_WITH_TIMEOUT(RestartWindow::typed(crown).contains("ПЕРЕЗАПУСК КОРОНЫ"), 60000);
        // With a FIFO in place no brief can be recognised, so the end of the crown's process is
        // what opens the review.
        crown->terminalView()->terminateProcess();
        QTRY_VERIFY_WITH_TIMEOUT(!w.panel->briefView()->isHidden(), 60000);
        QVERIFY(status(w).endsWith(QStringLiteral("бриф не записан → .quorvane/handoff.md")));
        QCOMPARE(w.panel->issuesLabel()->text(), QStringLiteral("Бриф не записан — новая корона стартует без контекста."));
        // The button's wording follows the brief: without one it says plainly that the restart
        // goes ahead with no context, but it still works.
        QCOMPARE(w.panel->primaryButton()->text(), QStringLiteral("Перезапустить без брифа"));
        w.panel->primaryButton()->click();
        Session *fresh = w.manager->sessionWithId(crown->id());
        QVERIFY(fresh);
        QCOMPARE(fresh->role(), SessionRole::orchestrator);
    }
};

// Placed inside the namespace so that the bare class name resolves. The moc output is included
// after it because a Q_OBJECT class defined in a source file needs its generated code in the same
// translation unit, once the class is complete.
QRVN_TEST(RestartCrownCoordinatorTest)
} // namespace TestFile_RestartCrownCoordinatorTest

#include "RestartCrownCoordinatorTest.moc"
