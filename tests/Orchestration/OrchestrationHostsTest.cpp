/*
 * Checks how sessions are found across the hosts of windows and host mode, and how a yes/no
 * question from a client thread reaches the owner. The lookup test installs callbacks in
 * OrchestrationHosts, which keeps them for the whole process, so cleanup empties both after each
 * test. In the tests that show a box, ask() runs on a second thread while the main thread spins
 * its event loop in a QTRY wait. The timer from whenShown is armed before that thread starts, and
 * it finds the box and answers it or disturbs the window.
 */
#include "DiagProbe.h"
#include "LaidOutText.h"
#include "OrchestrationTestHosts.h"
#include "OrchestratorConfirmation.h"
#include "TestRegistry.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace TestFile_OrchestrationHostsTest {
namespace {

// Host mode's projects: held weakly, so the list empties once the runtime is gone.
struct FakeRuntime
{
    // Not owned: the hosts are locals of the test and are still used after the runtime is reset.
    QList<OrchestrationHost *> projects;
};

// The question as a client thread asks it, with the main thread free to show it.
class Asker
{
public:
    // The thread starts as part of construction, so the question may be on its way before the
    // constructor returns.
    Asker(QWidget *window, const QString &confirmTitle)
        : m_thread([this, window, confirmTitle] {
            m_answer = OrchestratorConfirmation::ask(window, QStringLiteral("Close worker?"),
                                                     QStringLiteral("The crown asks to close \"w\"."), confirmTitle);
            // Set after the answer, so a main thread that sees done() as true also reads the final
            // answer.
            m_done = true;
        })
    {
    }
    // Destroying a joinable std::thread ends the process, so a check that fails and leaves the
    // test early still has to join here.
    ~Asker()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    bool answer() const { return m_answer; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_answer{false};
    // Declared last: members are initialised in this order, and the thread writes to both flags as
    // soon as it runs.
    std::thread m_thread;
};

// A box with a parent is found too, since a dialog is a top-level window of its own. Hidden boxes
// are passed over, because a box already answered may still await its deletion.
QMessageBox *shownBox()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// Acts on the box once it shows, from a timer, so that it also works inside the box's
// own modal loop.
void whenShown(QObject *context, std::function<void(QMessageBox *)> act)
{
    // Owned by the context, so if no box ever shows, the timer dies with the test's locals and act
    // cannot run later on references to them.
    auto *timer = new QTimer(context);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        if (QMessageBox *box = shownBox()) {
            // Stopped before acting, because act may process events and another tick would then
            // act a second time. The timer is the sender of the signal being handled, hence
            // deleteLater and not delete.
            timer->stop();
            timer->deleteLater();
            act(box);
        }
    });
    timer->start();
}

// Compares the whole text, so a title carrying a mnemonic ampersand would not match. Gives null
// when nothing matches.
QPushButton *buttonTitled(QMessageBox *box, const QString &title)
{
    for (QAbstractButton *b : box->buttons()) {
        if (b->text() == title)
            return qobject_cast<QPushButton *>(b);
    }
    return nullptr;
}

// A missing label yields a text that names it, so the comparison in the test fails with a readable
// reason.
QString laidOut(QMessageBox *box, const QString &labelName)
{
    auto *label = box->findChild<QLabel *>(labelName);
    return label ? laidOutText(label) : QStringLiteral("(no label %1)").arg(labelName);
}

} // namespace

class OrchestrationHostsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs after each data row as well. The installed callbacks can hold references to locals of
    // the test, such as its window, and must not outlive them.
    void cleanup()
    {
        OrchestrationHosts::setWindowed({});
        OrchestrationHosts::setHeadless({});
    }

    void lookupsWalkWindowsThenHostProjects()
    {
        // No window and no host mode: nothing to find.
        const QUuid stray = QUuid::createUuid();
        QVERIFY(OrchestrationHosts::all().isEmpty());
        QVERIFY(!OrchestrationHosts::session(stray));
        QVERIFY(!OrchestrationHosts::hostOwning(stray));

        RecordingHost window, hostProject;
        Session *inWindow = window.manager.addSession(QStringLiteral("a"));
        window.manager.addSession(QStringLiteral("b"));
        Session *inHost = hostProject.manager.addSession(QStringLiteral("c"));
        auto runtime = std::make_shared<FakeRuntime>();
        runtime->projects = {&hostProject};
        std::weak_ptr<FakeRuntime> weakRuntime = runtime;
        // The callback holds only a weak pointer; a shared one would keep the runtime alive past
        // the reset at the end of the test.
        OrchestrationHosts::setHeadless([weakRuntime] {
            const auto r = weakRuntime.lock();
            return r ? r->projects : QList<OrchestrationHost *>{};
        });
        QCOMPARE(OrchestrationHosts::all(), (QList<OrchestrationHost *>{&hostProject}));
        // Installed after the host mode callback, yet its window comes first in the list: the
        // order follows the kind of host, not the time of installation.
        OrchestrationHosts::setWindowed([&window] { return QList<OrchestrationHost *>{&window}; });
        QCOMPARE(OrchestrationHosts::all(), (QList<OrchestrationHost *>{&window, &hostProject}));

        const auto found = OrchestrationHosts::session(inHost->id());
        QVERIFY(found);
        QCOMPARE(found->first, inHost);
        QCOMPARE(found->second, &hostProject.manager);
        QCOMPARE(OrchestrationHosts::hostOwning(inWindow->id()), &window);
        QCOMPARE(OrchestrationHosts::hostOwning(inHost->id()), &hostProject);
        QVERIFY(!OrchestrationHosts::session(stray));

        // A closed tab drops out of the next lookup; so does the runtime once it has gone.
        const QUuid closed = inWindow->id();
        // The tab at index 0 is "a", the one added first. Its id was read beforehand, so the
        // session itself is not touched after closing.
        window.manager.closeSession(0);
        QVERIFY(!OrchestrationHosts::hostOwning(closed));
        // Drops the only strong reference. The callback stays installed, but its lock() now gives
        // null and it returns an empty list.
        runtime.reset();
        QCOMPARE(OrchestrationHosts::all(), (QList<OrchestrationHost *>{&window}));
        QVERIFY(!OrchestrationHosts::session(inHost->id()));
    }

    void confirmationAnswers_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("action"); // the button clicked, or "escape", or "close window"/"destroy window"/"minimize window"
        // Only a click on the confirming button counts as yes; Cancel, Escape and the loss of the
        // window all read as no.
        QTest::addColumn<bool>("expected");

        QTest::newRow("visible window, confirm") << true << "Close" << true;
        QTest::newRow("visible window, Cancel") << true << "Cancel" << false;
        QTest::newRow("visible window, Escape") << true << "escape" << false;
        QTest::newRow("hidden window, confirm") << false << "Close" << true;
        QTest::newRow("hidden window, Cancel") << false << "Cancel" << false;
        QTest::newRow("window closed while asking") << true << "close window" << false;
        QTest::newRow("window destroyed while asking") << true << "destroy window" << false;
        // Minimized is not gone: the owner still answers when the window comes back.
        QTest::newRow("window minimized while asking, then confirm") << true << "minimize window" << true;
    }

    void confirmationAnswers()
    {
        QFETCH(bool, visible);
        QFETCH(QString, action);
        QFETCH(bool, expected);

        // One row deletes the window while the question is open. The QPointer then turns null, and
        // the delete at the end of the test does nothing.
        QPointer<QWidget> window = new QWidget;
        window->resize(400, 300);
        if (visible) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
        }
        bool sheet = false;
        QObject context;
        whenShown(&context, [&](QMessageBox *box) {
            // Read while the box is up, as box and window may both be gone once the answer is in.
            sheet = box->parentWidget() == window && box->windowModality() == Qt::WindowModal;
            QCOMPARE(box->text(), QStringLiteral("Close worker?"));
            QCOMPARE(box->buttons().size(), 2);
            QCOMPARE(box->defaultButton(), buttonTitled(box, QStringLiteral("Close")));
            if (action == QLatin1String("escape"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (action == QLatin1String("close window"))
                window->close();
            else if (action == QLatin1String("destroy window"))
                delete window.data();
            else if (action == QLatin1String("minimize window")) {
                // The box has to survive the minimizing, and the click after the restore answers
                // that same box.
                window->showMinimized();
                QVERIFY(box->isVisible());
                window->showNormal();
                buttonTitled(box, QStringLiteral("Close"))->click();
            }
            else
                buttonTitled(box, action)->click();
        });
        {
            // The inner scope joins the asking thread before the window is deleted below.
            Asker asker(window, QStringLiteral("Close"));
            QTRY_VERIFY_WITH_TIMEOUT(asker.done(), 20000);
            QCOMPARE(asker.answer(), expected);
        }
        // The box is a window-modal child just when the window is visible. Tied to a hidden window
        // in that way it might never be seen.
        QCOMPARE(sheet, visible);
        delete window.data();
        // Waits until the box is gone, or the next row's timer could take it for its own.
        QTRY_VERIFY(!shownBox());
    }

    // The crown names its workers: a name with markup is shown as typed, never as a link
    // or a layout that could hide what the owner is asked.
    void confirmationShowsTextsAsTyped()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString title = QStringLiteral("Close sub-agent \u201C<a href=\"file:///tmp/x.desktop\">w</a>\u201D?");
        // Taken as rich text, this would show as "It says keep & merge. Second line."; the
        // comparison at the end wants the tags, the entity and the line break as typed.
        const QString message = QStringLiteral("It says <b>keep</b> &amp; merge.\nSecond line.");
        QString shownTitle, shownMessage;
        QObject context;
        whenShown(&context, [&](QMessageBox *box) {
            // These are the object names Qt gives the labels of a message box. The texts are
            // copied out now, since the box does not outlive its answer.
            shownTitle = laidOut(box, QStringLiteral("qt_msgbox_label"));
            shownMessage = laidOut(box, QStringLiteral("qt_msgbox_informativelabel"));
            buttonTitled(box, QStringLiteral("Cancel"))->click();
        });
        std::atomic<bool> done{false};
        std::thread asker([&] {
            OrchestratorConfirmation::ask(&window, title, message, QStringLiteral("Close"));
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
        asker.join();
        QCOMPARE(shownTitle, title);
        QCOMPARE(shownMessage, message);
    }

    void confirmationOnTheMainThreadAnswersNoAtOnce()
    {
        QWidget window;
        window.show();
        // The main thread would be waiting for a box that only it can show, so the answer is no,
        // nothing appears and a diagnostics event is left instead.
        QVERIFY(!OrchestratorConfirmation::ask(&window, QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("OK")));
        QVERIFY(!shownBox());
        QVERIFY(!DiagProbe::eventsOfKind(QStringLiteral("orch_confirm_on_main")).isEmpty());
    }
};

QRVN_TEST(OrchestrationHostsTest)
} // namespace TestFile_OrchestrationHostsTest

#include "OrchestrationHostsTest.moc"
