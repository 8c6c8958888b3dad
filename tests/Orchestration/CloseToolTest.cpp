/*
 * Tests what happens when an orchestrator asks for a session to be closed: the reply it gets, the
 * question the owner sees and the sessions left afterwards. One test answers the question from a
 * closure and goes through the kinds of target. The other shows the real message box over an
 * offscreen window and has a timer click a button while the call is waiting. Both compare the
 * wording with the same title and message, and both keep a second worker that must outlive the
 * call.
 */
#include "OrchestratorConfirmation.h"
#include "Platform/MainQueue.h"
#include "ReviewWindow.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest>

namespace TestFile_CloseToolTest {
namespace {
// Compared as a whole with the text the owner is shown, so any change of wording in the
// application has to be made here too.
const QString kMessage = QStringLiteral(
    "The orchestrator wants to close this session. Its branch is kept \u2014 closing does not merge or delete anything.");

// The name goes in unchanged, with its own quotation marks: say "hi" to 'em is expected inside the
// curly quotes exactly as typed.
QString titleFor(const QString &name)
{
    return QStringLiteral("Close sub-agent \u201C") + name + QStringLiteral("\u201D?");
}

// A host whose question is the project window's real one, over an offscreen window.
class WindowConfirmHost : public AnsweringHost
{
public:
    QWidget window;
    bool confirmOrchestratorAction(const QString &title, const QString &message, const QString &confirmTitle) override
    {
        return OrchestratorConfirmation::ask(&window, title, message, confirmTitle);
    }
};

// Finds the message box on screen, or gives null while there is none. A dialog is a window of its
// own even when it has a parent, so it is among the top-level widgets.
QMessageBox *shownBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}
} // namespace

// The close tool through the real socket: who may be closed, the owner's question and
// what a "Close" or a "Cancel" does.
class CloseToolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void closeTool_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<QJsonObject>("expected");
        // The three shapes a result can take. A target that cannot be closed is reported as
        // already gone, not as an error.
        const QJsonObject closed{{"closed", true}};
        const QJsonObject declined{{"closed", false}, {"declined", true}};
        const QJsonObject gone{{"closed", true}, {"already_gone", true}};
        QTest::newRow("worker, Close") << "worker" << true << closed;
        QTest::newRow("worker, Cancel") << "worker" << false << declined;
        QTest::newRow("hidden worker, Close") << "hidden" << true << closed;
        QTest::newRow("name with quotation marks") << "quoted" << true << closed;
        QTest::newRow("closed while the owner decides") << "closed meanwhile" << true << closed;
        // This row and the next three expect the same reply, so the caller cannot tell a session
        // it may not close from one that does not exist.
        QTest::newRow("duty watcher") << "duty" << true << gone;
        QTest::newRow("another crown's worker") << "other" << true << gone;
        QTest::newRow("the crown itself") << "crown" << true << gone;
        QTest::newRow("no such session") << "unknown" << true << gone;
        // Here the expected value is the whole reply, because a refused call has no result object.
        QTest::newRow("session_id missing")
            << "missing" << true << QJsonObject{{"ok", false}, {"error", "Bad arguments: 'session_id' is required"}};
    }
    void closeTool()
    {
        QFETCH(QString, target);
        QFETCH(bool, owner);
        QFETCH(QJsonObject, expected);
        ReviewWindow window("close-sock");
        RecordingManager &manager = window.host.manager;
        Session *worker = window.addWorker(target == "quoted" ? "say \"hi\" to 'em" : "Wren");
        Session *bystander = window.addWorker("Lark");
        Session *duty = manager.addSession("duty");
        duty->setRole(SessionRole::duty);
        Session *other = manager.addSession("other's");
        other->setParentOrchestratorId(QUuid::createUuid());
        // A dismissed worker is out of sight but still a session, and so can still be closed.
        if (target == "hidden")
            QVERIFY(manager.dismissSession(worker->id()));
        // Targets that are not in this map and not "unknown" fall through to the worker. They
        // differ in its name, its state or the way the call is made.
        const QMap<QString, Session *> byName{{"duty", duty}, {"other", other}, {"crown", window.crown}};
        const QUuid id = byName.contains(target) ? byName[target]->id()
                         : target == "unknown"   ? QUuid::createUuid()
                                                 : worker->id();
        // Name and ids are copied now because the worker may be gone after the call, when its
        // pointer must not be used.
        const QString name = worker->name();
        const QUuid workerId = worker->id();
        const QUuid bystanderId = bystander->id();
        // Taken after all the sessions are set up and any dismissal is done, so that only the call
        // itself can change the count.
        const qsizetype before = manager.sessions().size();
        QStringList asked;
        window.host.confirm = [&](const QString &title, const QString &message, const QString &confirmTitle) {
            asked = {title, message, confirmTitle};
            // The worker goes while the question is still open, and the answer follows afterwards.
            // The tool must then still report it as closed. Its index is looked up at that moment,
            // since closing works by position.
            if (target == "closed meanwhile")
                MainQueue::sync([&] { manager.closeSession(manager.sessions().indexOf(worker)); });
            return owner;
        };

        const QJsonObject args = target == "missing" ? QJsonObject{}
                                                     : QJsonObject{{"session_id", OrchestrationService::idText(id)}};
        const QJsonObject reply = window.call("close", args);

        if (target == "missing") {
            QCOMPARE(reply, expected);
            return;
        }
        QCOMPARE(reply["result"].toObject(), expected);
        // Whether a question was due is read from the reply, which the line above has already
        // checked. A target reported as already gone must not have troubled the owner.
        const bool asks = !reply["result"].toObject().contains("already_gone");
        QCOMPARE(window.host.questions.load(), asks ? 1 : 0);
        if (asks)
            QCOMPARE(asked, (QStringList{titleFor(name), kMessage, "Close"}));
        // For "Cancel" the owner's answer is false and the count stays the same. For the duty
        // watcher no question is asked and it stays the same too. For a worker closed meanwhile it
        // falls by one, not two.
        const bool workerGone = owner && asks;
        QCOMPARE(manager.sessions().size(), before - (workerGone ? 1 : 0));
        QCOMPARE(manager.sessionWithId(workerId) == nullptr, workerGone);
        QVERIFY(manager.sessionWithId(bystanderId));
        // A second close of a closed worker finds it gone and asks nothing.
        if (workerGone) {
            const QJsonObject again =
                window.call("close", {{"session_id", OrchestrationService::idText(workerId)}});
            QCOMPARE(again["result"].toObject(), (QJsonObject{{"closed", true}, {"already_gone", true}}));
            // Still 1, the question from the first call.
            QCOMPARE(window.host.questions.load(), 1);
        }
    }

    void windowConfirmation_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("closeFirst");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("Close") << "Close" << false << QJsonObject{{"closed", true}};
        QTest::newRow("Cancel") << "Cancel" << false << QJsonObject{{"closed", false}, {"declined", true}};
        QTest::newRow("target closed meanwhile, then Close") << "Close" << true << QJsonObject{{"closed", true}};
    }
    // The project window's own sheet, offscreen: the owner clicks a button.
    void windowConfirmation()
    {
        QFETCH(QString, button);
        QFETCH(bool, closeFirst);
        QFETCH(QJsonObject, expected);
        BasicCrownWindow<WindowConfirmHost> crownWindow("close-window-sock");
        WindowConfirmHost &host = crownWindow.host;
        host.window.resize(800, 500);
        host.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        Session *worker = crownWindow.addWorker("Wren");
        const QUuid workerId = worker->id();
        const QUuid bystanderId = crownWindow.addWorker("Lark")->id();

        QStringList shown;
        QTimer clicker;
        // The call below does not return until the box is answered, so the click has to come from
        // a timer that is already running. It looks for the box every 20 ms.
        clicker.setInterval(20);
        connect(&clicker, &QTimer::timeout, this, [&] {
            QMessageBox *box = shownBox();
            if (!box)
                return;
            // Stopped before anything is clicked, so that a later tick cannot answer a second
            // time.
            clicker.stop();
            shown = {box->text(), box->informativeText()};
            for (QAbstractButton *b : box->buttons())
                shown << b->text();
            // Closes the worker behind the open box, before the button is clicked, so the owner's
            // "Close" arrives for a session that no longer exists.
            if (closeFirst)
                host.manager.closeSession(host.manager.sessions().indexOf(worker));
            for (QAbstractButton *b : box->buttons()) {
                if (b->text() == button)
                    b->click();
            }
        });
        clicker.start();

        const QJsonObject reply =
            crownWindow.call("close", {{"session_id", OrchestrationService::idText(workerId)}});

        QCOMPARE(reply["result"].toObject(), expected);
        // The first two entries are the box's main text and its informative text, and the button
        // labels follow. The labels are checked by presence because their order may differ between
        // platforms.
        QCOMPARE(shown.mid(0, 2), (QStringList{titleFor("Wren"), kMessage}));
        QVERIFY(shown.contains("Close") && shown.contains("Cancel"));
        // With "Cancel" and no early close the worker must still be there. In the other two rows
        // it must be gone.
        QCOMPARE(host.manager.sessionWithId(workerId) == nullptr, button == "Close" || closeFirst);
        QVERIFY(host.manager.sessionWithId(bystanderId));
    }
};

QRVN_TEST(CloseToolTest)
} // namespace TestFile_CloseToolTest

#include "CloseToolTest.moc"
