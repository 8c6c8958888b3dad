// The tab strip's cost: one state notification reaching four windows of 30 tabs each
// when no signed field changed (every pane computes and compares its signature), and one
// full rebuild of a 30-tab strip after a signed change. Runs offscreen in a temporary HOME.

#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/NotificationCenter.h"
#include "QRVNTab.h"
#include "QRVNTerminalPane.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
// Builds four windows of 30 sessions each and times how long posting a session state notification
// takes, first when only a token count changed, then when the first session's state changed. All
// changes are made to the first session of the first window, and its pane is checked before and
// after the timed loops. Each change is made before the timer starts, so only the post is
// measured. The median helper takes its own copy to sort and needs at least one sample; of 200 it
// returns index 100, the upper middle one.
double medianMicroseconds(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    // Set before QApplication and the windows exist, so that whatever looks up HOME finds the
    // temporary directory.
    qputenv("HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    // Declared after the application object, so the windows are destroyed before it, as Qt widgets
    // require.
    std::vector<std::unique_ptr<QRVNWindowController>> windows;
    for (int w = 0; w < 4; ++w) {
        auto controller = std::make_unique<QRVNWindowController>();
        SessionManager *manager = controller->sessionManager();
        for (int t = 0; t < 30; ++t) {
            auto *session = new Session(QStringLiteral("tab %1").arg(t), std::nullopt,
                                        AgentRegistry::provider(QStringLiteral("claude")));
            session->setTerminalView(std::make_unique<AgentTerminalView>());
            session->setManager(manager);
            manager->registerSession(session, true, false);
        }
        windows.push_back(std::move(controller));
    }
    SessionManager *first = windows.front()->sessionManager();
    QRVNTerminalPane *pane = windows.front()->terminalPane();
    Session *session = first->sessions().first();
    NotificationCenter &center = NotificationCenter::defaultCenter();

    // Check once: 30 tabs, and an unsigned change keeps them.
    QPointer<QRVNTab> before = pane->tabViews().first();
    session->setTokensIn(1);
    center.post(Session::sessionStateDidChange, first);
    // The QPointer turns null if its tab is deleted, so a rebuilt strip fails this comparison even
    // if a new tab lands at the old address.
    if (pane->tabViews().size() != 30 || pane->tabViews().first() != before.data()) {
        std::fprintf(stderr, "tab strip not as expected\n");
        return 1;
    }

    std::vector<double> unchanged;
    for (int i = 0; i < 2000; ++i) {
        // A new count each round, so every post follows a real change of the session and not a
        // repeated value.
        session->setTokensIn(i);
        QElapsedTimer timer;
        timer.start();
        center.post(Session::sessionStateDidChange, first);
        unchanged.push_back(timer.nsecsElapsed() / 1e3);
    }

    std::vector<double> rebuilt;
    for (int i = 0; i < 200; ++i) {
        // Alternates idle (even i) and thinking (odd i), so from the second round on the state
        // always differs from the one before.
        session->setState(i % 2 ? SessionState::thinking : SessionState::idle);
        QElapsedTimer timer;
        timer.start();
        // The same post as in the first loop, so the figure also includes what the other three
        // windows do with it.
        center.post(Session::sessionStateDidChange, first);
        rebuilt.push_back(timer.nsecsElapsed() / 1e3);
        // No event loop runs here, so objects released with deleteLater() would pile up over 200
        // rounds; they are deleted after the sample is taken.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // After 200 changes the strip must still hold 30 tabs, none lost or doubled, or no figures are
    // printed.
    if (pane->tabViews().size() != 30)
        return 1;

    std::printf("one state notification, 4 windows x 30 tabs, signature unchanged: %.1f us (median of %zu)\n",
                medianMicroseconds(unchanged), unchanged.size());
    std::printf("one full rebuild of a 30-tab strip: %.1f us (median of %zu)\n", medianMicroseconds(rebuilt),
                rebuilt.size());
    return 0;
}
