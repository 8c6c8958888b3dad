#include "FakeTool.h"
#include "GitRepoFixture.h"
#include "RealHost.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Providers/AgentBinaryOverride.h"
#include "Platform/UserDefaults.h"
#include "QRVNClampedLabel.h"
#include "QRVNRestartCrownPanel.h"
#include "QRVNWindowController.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "RestartCrownCoordinator.h"
#include "Session.h"
#include "SessionManager.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

namespace TestFile_HostCrownRestartTest {
// The crown restart of a host project driven from its window's restart panel against a
// real `quorvane host` whose crown is the stand-in of tests/fixtures/fake-crown.py: it
// logs what is typed into it and writes the handoff brief when asked (once per crown).
// Begun and committed, begun and cancelled, and one that ends on the host while the
// window does not listen.
namespace {
const QString kEnded = QStringLiteral("Перезапуск короны завершился на хосте.");

QString typed(const QString &repo)
{
    QFile file(repo + QStringLiteral("/crown-typed.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

Session *crownOf(SessionManager &manager)
{
    for (Session *session : manager.sessions()) {
        if (session->role() == SessionRole::orchestrator && session->hostBinding())
            return session;
    }
    return nullptr;
}
}

class HostCrownRestartTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void restartFromThePanel()
    {
        UserDefaults::standard().setValue(QStringLiteral("Quorvane.onboarding.hasShown"), true);
        const QString brief = TestHome::makeDir(QStringLiteral("crown-brief")) + QStringLiteral("/brief.md");
        QFile source(brief);
        QVERIFY(source.open(QIODevice::WriteOnly));
        source.write("# Что сделано\nвсё\n# Открытые хвосты\nнет\n# Следующий шаг\nотдых\n# Договорённости\nкоротко\n");
        source.close();
        // Grok as far as the host's version probe can tell; the stand-in crown else, told
        // where its brief is (a session's environment is its own). Grok types without
        // waiting for an input box to echo, which the stand-in never draws.
        const QString tool = FakeTool::write(
            TestHome::path() + QStringLiteral("/crown-bin/grok"),
            "[ \"$1\" = --version ] && { echo 'grok 1.0.0'; exit 0; }\n"
            "FAKE_CROWN_BRIEF='" + brief.toUtf8() + "' exec " QRVN_TEST_FIXTURES "/fake-crown.py \"$@\"\n");
        AgentBinaryOverride::set(tool, QStringLiteral("grok"));
        auto restore = qScopeGuard([] {
            AgentBinaryOverride::set(std::nullopt, QStringLiteral("grok"));
        });
        const QString repo = GitRepoFixture::makeRepo(QStringLiteral("crown-restart-real"));
        QVERIFY(!repo.isEmpty());
        RealHost host;
        QVERIFY2(host.start(), qPrintable(host.log()));
        ScriptedDialogPresenter dialogs;

        QRVNWindowController controller;
        // Lets go of the host's client before the host goes, however the test ends.
        auto closeWindow = qScopeGuard([&controller] { controller.windowWillClose(); });
        controller.window()->resize(1100, 680);
        controller.openRemoteProject(RemoteProject{RemoteHost::localHostID(), repo}, QStringLiteral("here"));
        SessionManager &manager = *controller.sessionManager();
        HostProjectLink *link = manager.hostLink();
        QVERIFY(link);
        QTRY_VERIFY_WITH_TIMEOUT(link->synced(), 15000);
        std::optional<HostProjectLink::Result<Session *>> made;
        link->createSession(QStringLiteral("crown"), QStringLiteral("grok"), QStringLiteral("crown"), std::nullopt,
                            std::nullopt, [&made](const HostProjectLink::Result<Session *> &r) { made = r; });
        QTRY_VERIFY_WITH_TIMEOUT(made.has_value(), 15000);
        QVERIFY2(made->value, qPrintable(made->error ? made->error->localizedDescription() : QString()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(repo + QStringLiteral("/crown-up")), 30000);
        const QUuid firstCrown = (*made->value)->id();

        // Every record the panel is handed, as it is handed.
        QList<HostCrownRestartInfo> heard;
        const auto panelHook = link->onCrownRestart;
        QVERIFY(panelHook);
        link->onCrownRestart = [&heard, panelHook](const HostCrownRestartInfo &info) {
            heard << info;
            panelHook(info);
        };
        QRVNRestartCrownPanel *panel = controller.restartCrownPanel();
        RestartCrownCoordinator *coordinator = controller.restartCrown();
        const auto phase = [&heard] {
            return heard.isEmpty() ? QString() : HostCrownRestartInfo::phaseRawValue(heard.last().phase);
        };

        // Begun and committed: the crown writes its brief and goes quiet, the panel shows
        // it for review, and its button replaces the crown on the host.
        coordinator->begin();
        QVERIFY(!panel->isHidden());
        QCOMPARE(panel->statusLabel()->text(), QStringLiteral("Хост here собирает выжимку из транскрипта короны…"));
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("waiting"), 20000);
        QCOMPARE(panel->statusLabel()->text(), heard.last().status);
        QVERIFY(link->crownRestart());
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("ready"), 60000);
        QVERIFY(heard.last().hasBrief);
        QVERIFY(panel->briefView()->toPlainText().contains(QStringLiteral("# Следующий шаг")));
        QCOMPARE(panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));
        QVERIFY(QFile::remove(repo + QStringLiteral("/crown-up")));
        panel->primaryButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("done"), 30000);
        QCOMPARE(heard.last().status, QStringLiteral("Корона перезапущена."));
        QVERIFY(panel->isHidden());
        QVERIFY(!link->crownRestart());
        // A new crown process takes the old one's id.
        QTRY_VERIFY_WITH_TIMEOUT(crownOf(manager) && crownOf(manager)->state() != SessionState::exited, 30000);
        const QUuid crown = crownOf(manager)->id();
        QCOMPARE(crown, firstCrown);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(repo + QStringLiteral("/crown-up")), 30000);

        // Begun, then cancelled from the panel: the crown hears it and carries on.
        heard.clear();
        coordinator->begin();
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("waiting"), 20000);
        QVERIFY(!panel->isHidden());
        panel->cancelButton()->click();
        QVERIFY(panel->isHidden());
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("cancelled"), 15000);
        QVERIFY(!link->crownRestart());
        QTRY_VERIFY_WITH_TIMEOUT(typed(repo).contains(QStringLiteral("перезапуск короны отменён")), 15000);
        QCOMPARE(crownOf(manager)->id(), crown);

        // Ended on the host while this window did not listen: the next sync tells the panel.
        heard.clear();
        coordinator->begin();
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("waiting"), 20000);
        link->stop();
        std::optional<HostClient::Reply> cancelled;
        link->client()->request(QStringLiteral("crown.restart.cancel"),
                                QJsonObject{{QStringLiteral("session"), HostSessionInfo::wireID(crown)}},
                                std::nullopt, [&cancelled](const HostClient::Reply &r) { cancelled = r; });
        QTRY_VERIFY_WITH_TIMEOUT(cancelled.has_value(), 15000);
        QVERIFY(!cancelled->error);
        QCOMPARE(phase(), QStringLiteral("waiting"));
        QVERIFY(!panel->isHidden());
        link->start();
        QTRY_COMPARE_WITH_TIMEOUT(phase(), QStringLiteral("done"), 15000);
        QCOMPARE(heard.last().status, kEnded);
        QCOMPARE(heard.last().crown, crown);
        QVERIFY(!link->crownRestart());
        QVERIFY(panel->isHidden());
        QVERIFY(!coordinator->hostRestartCrown());
        QVERIFY(dialogs.shown.isEmpty());

        closeWindow.dismiss();
        controller.windowWillClose();
        QVERIFY2(host.stop(), qPrintable(host.log()));
    }
};

QRVN_TEST(HostCrownRestartTest)
} // namespace TestFile_HostCrownRestartTest

#include "HostCrownRestartTest.moc"
