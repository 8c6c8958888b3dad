#include "QRVNFeedbackWindow.h"

#include "FeedbackPanel.h"
#include "LoopbackHttpServer.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "PaletteCommand.h"
#include "Platform/WebService.h"
#include "QRVNWindowController.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_FeedbackWindowTest {
namespace {
// Every send succeeds; the first one's answer comes late enough for the owner to close
// the window and open it again meanwhile.
void answerTheFirstSendSlowly(LoopbackHttpServer &server)
{
    LoopbackHttpServer::Answer slow;
    slow.status = 204;
    slow.delayMs = 1500;
    server.script << slow;
    server.fallback.status = 204;
    QVERIFY(WebService::setOriginForTesting(server.origin()));
}

QJsonObject lastBody(const LoopbackHttpServer &server)
{
    return server.requests.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(server.requests.last().body).object();
}

// An agent cache that finds no tool and never asks a shell.
std::unique_ptr<InstalledAgentsCache> noAgents()
{
    return std::make_unique<InstalledAgentsCache>(
        15, [](const InstalledAgentsCache::Agents &) { return AgentVersionProbe::Outcomes(); },
        [](const AgentProvider &) {}, InstalledAgentsCache::Clock(), [](const QString &) { return std::optional<bool>(); },
        [](const QString &, bool) {});
}

// Opens the feedback window the way the owner does: the palette entry of a project window.
void openFromPalette(QRVNWindowController &controller)
{
    auto cache = noAgents();
    for (const PaletteCommand &command : controller.paletteCommands(*cache)) {
        if (command.title == QStringLiteral("Send Feedback…"))
            return command.action();
    }
    QFAIL("no \"Send Feedback…\" in the palette");
}
}

// What the window sends and shows, driven through its own controls; the service is a
// loopback server.
class FeedbackWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        WebService::setOriginForTesting(QUrl());
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.close();
        window.messageView->clear();
        window.includeContext->setChecked(true);
    }

    void sending_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("withContext");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("sentMessage"); // empty: nothing is sent
        QTest::addColumn<QString>("statusText");
        QTest::newRow("blank message") << "  \n\n \t" << true << 204 << "" << "Write a message first.";
        QTest::newRow("trimmed, inner line breaks kept") << "\n\n  it hangs\n\nat start  \n" << true << 204
                                                         << "it hangs\n\nat start" << "Thanks — feedback sent!";
        QTest::newRow("context left out") << "no context" << false << 200 << "no context" << "Thanks — feedback sent!";
        QTest::newRow("service fails") << "later" << true << 500 << "later"
                                       << "Couldn't send — check your connection and try again.";
    }
    void sending()
    {
        QFETCH(QString, typed);
        QFETCH(bool, withContext);
        QFETCH(int, status);
        QFETCH(QString, sentMessage);
        QFETCH(QString, statusText);
        LoopbackHttpServer server;
        server.fallback.status = status;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        SessionManager manager;
        manager.setProjectDir(TestHome::makeDir(QStringLiteral("feedback-project")));
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.present(&manager);
        QVERIFY(window.isVisible());
        QCOMPARE(window.size(), QSize(520, 560));
        QVERIFY(window.contextView->toPlainText().contains(QStringLiteral("Project: ")));
        window.messageView->setPlainText(typed);
        if (!withContext)
            window.includeContext->click();
        QCOMPARE(window.contextView->isHidden(), !withContext);
        window.sendButton->click();
        if (sentMessage.isEmpty()) {
            QCOMPARE(window.statusLabel->text(), statusText);
            QVERIFY(window.sendButton->isEnabled());
            QTest::qWait(200);
            QVERIFY(server.requests.isEmpty());
            return;
        }
        QCOMPARE(window.statusLabel->text(), QStringLiteral("Sending…"));
        QVERIFY(!window.sendButton->isEnabled());
        QTRY_COMPARE(window.statusLabel->text(), statusText);
        const QJsonObject body = lastBody(server);
        QCOMPARE(body.value("message").toString(), sentMessage);
        // The context collected at the opening, whatever the view shows now.
        QCOMPARE(body.value("context").toString(), withContext ? window.snapshotText : QString());
        if (status >= 300) {
            QVERIFY(window.sendButton->isEnabled());
            QCOMPARE(window.messageView->toPlainText(), typed);
            QVERIFY(window.isVisible());
            return;
        }
        QVERIFY(window.messageView->toPlainText().isEmpty());
        QVERIFY(!window.sendButton->isEnabled());
        QVERIFY(window.isVisible());
        QTRY_VERIFY(!window.isVisible());

        // The next opening: an empty status, Send enabled, this window's context.
        SessionManager other;
        other.setProjectDir(TestHome::makeDir(QStringLiteral("another-project")));
        window.present(&other);
        QVERIFY(window.statusLabel->text().isEmpty());
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(window.snapshotText.contains(QStringLiteral("another-project")));
        QCOMPARE(window.contextView->toPlainText(), window.snapshotText);
    }

    // Every status the window can show fits the label the button row gives it: the
    // failure text is longer than one line beside the buttons and must wrap, not lose
    // its end.
    void statusShowsWhole_data()
    {
        QTest::addColumn<QString>("statusText");
        QTest::newRow("empty message") << "Write a message first.";
        QTest::newRow("sending") << "Sending…";
        QTest::newRow("sent") << "Thanks — feedback sent!";
        QTest::newRow("failed") << "Couldn't send — check your connection and try again.";
    }
    void statusShowsWhole()
    {
        QFETCH(QString, statusText);
        SessionManager manager;
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.present(&manager);
        QLabel *status = window.statusLabel;
        status->setText(statusText);
        const auto needed = [status] {
            return status->fontMetrics().boundingRect(QRect(0, 0, status->contentsRect().width(), 100000),
                                                      Qt::TextWordWrap, status->text());
        };
        QTRY_VERIFY2(needed().height() <= status->contentsRect().height()
                         && needed().width() <= status->contentsRect().width(),
                     qPrintable(QStringLiteral("needs %1 x %2, has %3 x %4")
                                    .arg(needed().width())
                                    .arg(needed().height())
                                    .arg(status->contentsRect().width())
                                    .arg(status->contentsRect().height())));
        QVERIFY(window.rect().contains(QRect(status->mapTo(&window, QPoint(0, 0)), status->size())));
        QCOMPARE(window.size(), QSize(520, 560));
    }

    // The owner sends, closes the window while the answer is slow, opens it again and
    // writes something else: the late answer of the earlier send belongs to that opening
    // and leaves this one alone, neither emptying what is written now nor closing the
    // window under the owner's hands.
    void lateAnswerLeavesALaterOpening()
    {
        LoopbackHttpServer server;
        answerTheFirstSendSlowly(server);
        int answered = 0;
        const QMetaObject::Connection counting = connect(&WebService::network(), &QNetworkAccessManager::finished, this,
                                                         [&answered] { ++answered; });
        auto disconnect = qScopeGuard([counting] { QObject::disconnect(counting); });
        SessionManager manager;
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.present(&manager);
        window.messageView->setPlainText(QStringLiteral("the first thought"));
        window.sendButton->click();
        QCOMPARE(window.statusLabel->text(), QStringLiteral("Sending…"));
        window.cancelButton->click();
        QVERIFY(!window.isVisible());

        window.present(&manager);
        QVERIFY(window.statusLabel->text().isEmpty());
        QVERIFY(window.sendButton->isEnabled());
        window.messageView->setPlainText(QStringLiteral("a second thought, half written"));
        QTRY_COMPARE_WITH_TIMEOUT(answered, 1, 30000);
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(lastBody(server).value("message").toString(), QStringLiteral("the first thought"));
        QCOMPARE(window.messageView->toPlainText(), QStringLiteral("a second thought, half written"));
        QVERIFY(window.statusLabel->text().isEmpty());
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(window.isVisible());

        // This opening's own send still ends as every send does.
        window.sendButton->click();
        QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Thanks — feedback sent!"));
        QCOMPARE(lastBody(server).value("message").toString(), QStringLiteral("a second thought, half written"));
        QVERIFY(window.messageView->toPlainText().isEmpty());
        QTRY_VERIFY(!window.isVisible());
    }

    // Opened again with the message it was sending still in place, the window takes the
    // late answer as its own: the message is sent, so it goes and is not offered again.
    // A window opened anew after a success is not closed under the owner.
    void lateAnswerTakesTheSentMessageAlong()
    {
        LoopbackHttpServer server;
        answerTheFirstSendSlowly(server);
        SessionManager manager;
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.present(&manager);
        window.messageView->setPlainText(QStringLiteral("sent once"));
        window.sendButton->click();
        window.cancelButton->click();
        window.present(&manager);
        QCOMPARE(window.messageView->toPlainText(), QStringLiteral("sent once"));
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel->text(), QStringLiteral("Thanks — feedback sent!"), 30000);
        QVERIFY(window.messageView->toPlainText().isEmpty());
        QTRY_VERIFY(!window.isVisible());

        window.present(&manager);
        window.messageView->setPlainText(QStringLiteral("quick"));
        window.sendButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.statusLabel->text(), QStringLiteral("Thanks — feedback sent!"), 30000);
        window.cancelButton->click();
        window.present(&manager);
        window.messageView->setPlainText(QStringLiteral("one more thing"));
        QTest::qWait(FeedbackPanel::closeDelayMs + 300);
        QVERIFY(window.isVisible());
        QCOMPARE(window.messageView->toPlainText(), QStringLiteral("one more thing"));
        window.close();
    }

    // Cancel resets nothing: the message waits for the next opening.
    void cancelKeepsTheMessage()
    {
        SessionManager manager;
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        window.present(&manager);
        window.messageView->setPlainText(QStringLiteral("half a thought"));
        window.cancelButton->click();
        QVERIFY(!window.isVisible());
        window.present(&manager);
        QCOMPARE(window.messageView->toPlainText(), QStringLiteral("half a thought"));
    }
};

// The window on a real display, opened from a project window's palette and typed into.
class FeedbackWindowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("FeedbackWindowXTest"); }

    void typeSendAndClose()
    {
        QRVN_ONLY_UNDER_X();
        LoopbackHttpServer server;
        server.fallback.status = 204;
        server.fallback.delayMs = 700; // long enough to see "Sending…"
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QRVNWindowController controller;
        controller.sessionManager()->setProjectDir(TestHome::makeDir(QStringLiteral("x-feedback")));
        openFromPalette(controller);
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        QTRY_VERIFY(window.isVisible());
        QVERIFY(XHarness::focus(window));
        QTRY_VERIFY(window.messageView->hasFocus());
        QVERIFY(XHarness::type(QStringLiteral("The diff view froze")));
        QTRY_COMPARE(window.messageView->toPlainText(), QStringLiteral("The diff view froze"));
        QVERIFY(XHarness::screenshot(QStringLiteral("feedback-window-typed")));

        QVERIFY(XHarness::click(window.sendButton->mapToGlobal(window.sendButton->rect().center())));
        QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Sending…"));
        QTRY_COMPARE(window.statusLabel->text(), QStringLiteral("Thanks — feedback sent!"));
        QVERIFY(XHarness::screenshot(QStringLiteral("feedback-window-sent")));
        QCOMPARE(lastBody(server).value("message").toString(), QStringLiteral("The diff view froze"));
        QTRY_VERIFY(!window.isVisible());
        WebService::setOriginForTesting(QUrl());
    }

    // Cancel, by its button or by Escape as a Linux dialog is put away, closes the window
    // and keeps what was typed for the next opening.
    void cancelThenReopen_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape key") << true;
    }
    void cancelThenReopen()
    {
        QRVN_ONLY_UNDER_X();
        QFETCH(bool, byEscape);
        QRVNWindowController controller;
        openFromPalette(controller);
        QRVNFeedbackWindow &window = QRVNFeedbackWindow::shared();
        QTRY_VERIFY(window.isVisible());
        QVERIFY(XHarness::focus(window));
        QTRY_VERIFY(window.messageView->hasFocus());
        QVERIFY(XHarness::type(QStringLiteral("unsent")));
        QTRY_COMPARE(window.messageView->toPlainText(), QStringLiteral("unsent"));
        if (byEscape)
            QVERIFY(XHarness::key(QStringLiteral("Escape")));
        else
            QVERIFY(XHarness::click(window.cancelButton->mapToGlobal(window.cancelButton->rect().center())));
        QTRY_VERIFY(!window.isVisible());
        openFromPalette(controller);
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(window.messageView->toPlainText(), QStringLiteral("unsent"));
        if (byEscape)
            QVERIFY(XHarness::screenshot(QStringLiteral("feedback-window-reopened-after-escape")));
        window.close();
        window.messageView->clear();
    }
};

QRVN_TEST(FeedbackWindowTest)
QRVN_TEST(FeedbackWindowXTest)
} // namespace TestFile_FeedbackWindowTest

#include "FeedbackWindowTest.moc"
