/*
 * Tests the prompt that offers to send a crash report. CrashPromptWindowTest fills the shared
 * window by hand, clicks its buttons and follows the status text, the Send button and the requests
 * that reach a loopback server. CrashPromptXTest goes the whole way on a display: a helper process
 * crashes, a reporter reads what it left, two of the delegate's launch steps bring up the window,
 * and real clicks send the report. The server's origin has to be set before anything is sent, and
 * the window is shared, so its state passes from one use to the next.
 */
#include "QRVNCrashPromptWindow.h"

#include "Diagnostics/QRVNCrashReporter.h"
#include "LoopbackHttpServer.h"
#include "Platform/WebService.h"
#include "ProductIdentity.h"
#include "QRVNAppDelegate.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

namespace TestFile_CrashPromptWindowTest {
namespace {
// A body that is not a JSON object gives an empty object, so the fields read as empty strings and
// the comparison fails without a crash.
QJsonObject bodyOf(const LoopbackHttpServer::Request &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Tests wait for these exact texts to learn that an answer has arrived, so a change of wording in
// the window must be made here too.
const QString failureText = QStringLiteral("Couldn't send — check your connection and try again.");
const QString thanksText = QStringLiteral("Thanks — report sent!");
}

// The prompt's controls and what Send posts; the feedback service is a loopback server.
class CrashPromptWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each server is local to its test, so its origin must not stay set once the test is over.
    // This runs even when a check has failed and left the test early.
    void cleanup()
    {
        WebService::setOriginForTesting(QUrl());
        QRVNCrashPromptWindow::shared().close();
    }

    void presentShowsTheTextThatGoes()
    {
        QRVNCrashPromptWindow &window = QRVNCrashPromptWindow::shared();
        window.present(QStringLiteral("[crash] m"), QStringLiteral("Previous run: x\n\nUptime before crash: 3s"));
        QVERIFY(window.isVisible());
        QCOMPARE(window.windowTitle(), QStringLiteral("Crash Report"));
        QCOMPARE(window.size(), QSize(520, 420));
        // Equal minimum and maximum sizes mean the window cannot be resized.
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QVERIFY(window.contextView->isReadOnly());
        QCOMPARE(window.contextView->toPlainText(), QStringLiteral("Previous run: x\n\nUptime before crash: 3s"));
        QVERIFY(window.statusLabel->text().isEmpty());
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(window.sendButton->isDefault());
        QCOMPARE(window.sendButton->text(), QStringLiteral("Send Report"));
        QCOMPARE(window.dontSendButton->text(), QStringLiteral("Don't Send"));
        window.dontSendButton->click();
        QVERIFY(!window.isVisible());
    }

    // A refusal leaves Send enabled for another try; a success thanks and closes 0.9 s later.
    void sendFailsThenSucceeds()
    {
        LoopbackHttpServer server;
        // The answers are used in order: the first request gets 500, the second 204.
        server.script = {{500}, {204}};
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QRVNCrashPromptWindow &window = QRVNCrashPromptWindow::shared();
        window.present(QStringLiteral("[crash] Quorvane 1.0 (build 5) exited abnormally on the previous run"),
                       QStringLiteral("Previous run: Quorvane 1.0 (build 5)"));
        window.sendButton->click();
        // click() returns before the event loop has run again, so no answer can have arrived: the
        // status and the disabled button must be set by the click itself.
        QCOMPARE(window.statusLabel->text(), QStringLiteral("Sending…"));
        QVERIFY(!window.sendButton->isEnabled());
        QTRY_COMPARE(window.statusLabel->text(), failureText);
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(window.isVisible());

        window.sendButton->click();
        QTRY_COMPARE(window.statusLabel->text(), thanksText);
        QVERIFY(!window.sendButton->isEnabled());
        // The thanks must be seen before the window goes, so it is still open here; the next line
        // waits for it to close by itself.
        QVERIFY(window.isVisible());
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(server.requests.size(), 2);
        // Both attempts must carry the same text, so a failed try neither loses nor changes the
        // report.
        for (const LoopbackHttpServer::Request &request : server.requests) {
            QCOMPARE(request.path, QByteArray("/api/feedback/"));
            QCOMPARE(bodyOf(request).value("message").toString(),
                     QStringLiteral("[crash] Quorvane 1.0 (build 5) exited abnormally on the previous run"));
            QCOMPARE(bodyOf(request).value("context").toString(), QStringLiteral("Previous run: Quorvane 1.0 (build 5)"));
        }
    }

    // The owner closes the window while the request runs: the answer still lands on the
    // closed window's status and button, and nothing else happens.
    void closedWhileSending()
    {
        LoopbackHttpServer server;
        server.fallback.status = 500;
        // The delay keeps the answer back until after close(), so the request is still running
        // when the window goes.
        server.fallback.delayMs = 300;
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QRVNCrashPromptWindow &window = QRVNCrashPromptWindow::shared();
        window.present(QStringLiteral("m"), QStringLiteral("c"));
        window.sendButton->click();
        window.close();
        // The shared window object lives on after close(), so the late answer still has a label to
        // write to.
        QTRY_COMPARE(window.statusLabel->text(), failureText);
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(!window.isVisible());
        // One request only: closing the window neither repeats the report nor sends another.
        QCOMPARE(server.requests.size(), 1);
    }
};

// On a real display: a launch that follows a run killed by a fatal signal shows the prompt
// 3 s later with that run's report; Send is answered 500, then 204, and the window closes.
class CrashPromptXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QRVN_RUN_UNDER_X("CrashPromptXTest"); }

    void promptAfterACrashedRun()
    {
        QRVN_ONLY_UNDER_X();
        // The crashed run: the helper arms the marker and dies in this process's HOME.
        QProcess crashed;
        crashed.start(QStringLiteral(QRVN_CRASHING_RUN), {QStringLiteral("launch"), QStringLiteral("segv")});
        QVERIFY(crashed.waitForFinished(60000));
        // CrashExit confirms the helper died abnormally; a helper that ended normally would leave
        // the rest of the test without a crash to report.
        QCOMPARE(crashed.exitStatus(), QProcess::CrashExit);

        // The next launch, through the delegate's own steps.
        QRVNCrashReporter reporter(CrashSentinel::standard(), QDateTime::currentDateTimeUtc(),
                                   ProductIdentity::current().configDirPath() + QStringLiteral("/diag/reports"));
        QRVNCrashReporter::setShared(&reporter);
        // Declared after the reporter, the guard runs before the reporter is destroyed, also when
        // a check returns early, so the shared pointer does not outlive its object.
        auto restore = qScopeGuard([] { QRVNCrashReporter::setShared(nullptr); });
        LoopbackHttpServer server;
        server.script = {{500}, {204}};
        QVERIFY(WebService::setOriginForTesting(server.origin()));
        QRVNAppDelegate delegate;
        // All steps but these two are replaced by empty ones, so the launch does nothing beyond
        // reading the crash and scheduling the prompt.
        for (const QRVNAppDelegate::LaunchStep &step : delegate.launchSteps()) {
            if (step.name != QLatin1String("crashReporter") && step.name != QLatin1String("crashPrompt"))
                delegate.replaceLaunchStep(step.name, [] {});
        }
        // The clock starts before the launch, so the full delay falls inside the measured time and
        // a prompt that comes on time cannot fail the 3000 ms check.
        QElapsedTimer sinceLaunch;
        sinceLaunch.start();
        delegate.applicationDidFinishLaunching();
        QVERIFY(reporter.previous().crashed);

        QRVNCrashPromptWindow &window = QRVNCrashPromptWindow::shared();
        // qWait keeps handling events, so a prompt set to come too early would show up during this
        // wait.
        QTest::qWait(2500);
        QVERIFY(!window.isVisible());
        // Not before 3 s; how long after depends on the machine's load.
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 60000);
        QVERIFY(sinceLaunch.elapsed() >= 3000);
        QVERIFY(reporter.hasPresented());
        // Kept to be compared with the posted body at the end: what the owner reads must be what
        // is sent.
        const QString context = window.contextView->toPlainText();
        // The run dies 1.1 s after its start, later on a loaded machine: an uptime apart from zero.
        QVERIFY2(context.contains(QRegularExpression(QStringLiteral("\n\nUptime before crash: [1-9]s\n\nCrash report "))),
                 qPrintable(context));
        QVERIFY2(context.contains(QStringLiteral("\nSignal: SIGSEGV (11)\n")), qPrintable(context));
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QVERIFY(XHarness::screenshot(QStringLiteral("crash-prompt")));
        // What the window asks of the window manager: no minimise or maximise function,
        // and one size only.
        QProcess xprop;
        // xprop prints the properties in the order they are named, so the Motif hints are on the
        // first line.
        xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window.winId()),
                                              QStringLiteral("_MOTIF_WM_HINTS"), QStringLiteral("WM_NORMAL_HINTS")});
        QVERIFY(xprop.waitForFinished(30000));
        const QString hints = QString::fromUtf8(xprop.readAllStandardOutput());
        // Takes the first line, the part after "=", split at commas. For example "= 0x3, 0x26,
        // 0x1e" gives 0x26 as the second item: it has 0x20 set and neither 0x08 nor 0x10, so it
        // passes, while 0x3e would fail.
        const QStringList motif = hints.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('='), 1).split(QLatin1Char(','));
        // If the property is not set, the line has no "=" and the split yields a single empty
        // item; this stops the test before at(1) is read.
        QVERIFY2(motif.size() >= 2, qPrintable(hints));
        bool ok = false;
        const uint functions = motif.at(1).trimmed().toUInt(&ok, 16);
        QVERIFY2(ok && (functions & 0x20) && !(functions & (0x08 | 0x10)), qPrintable(hints)); // close; no minimise, maximise
        QVERIFY2(hints.contains(QStringLiteral("minimum size: 520 by 420")) && hints.contains(QStringLiteral("maximum size: 520 by 420")),
                 qPrintable(hints));

        // Computed once in screen coordinates and used for both clicks, which holds as long as the
        // window stays where it is.
        const QPoint send = window.sendButton->mapToGlobal(window.sendButton->rect().center());
        QVERIFY(XHarness::click(send));
        QTRY_COMPARE(window.statusLabel->text(), failureText);
        QVERIFY(window.sendButton->isEnabled());
        QVERIFY(XHarness::screenshot(QStringLiteral("crash-prompt-failed")));
        QVERIFY(XHarness::click(send));
        QTRY_COMPARE(window.statusLabel->text(), thanksText);
        QVERIFY(XHarness::screenshot(QStringLiteral("crash-prompt-sent")));
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(server.requests.size(), 2);
        QCOMPARE(bodyOf(server.requests.last()).value("context").toString(), context);
        // Only the start of the message is fixed here; the posted message is then compared with
        // the one the window holds.
        QVERIFY2(window.message.startsWith(QStringLiteral("[crash] Quorvane ")), qPrintable(window.message));
        QCOMPARE(bodyOf(server.requests.last()).value("message").toString(), window.message);
        WebService::setOriginForTesting(QUrl());
    }
};

QRVN_TEST(CrashPromptWindowTest)
QRVN_TEST(CrashPromptXTest)
} // namespace TestFile_CrashPromptWindowTest

#include "CrashPromptWindowTest.moc"
