#include "RealHost.h"
#include "ScriptedHostClient.h"
#include "TestRegistry.h"

#include "Agent/Limits/CodexLimitsCache.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Host/HostLimitsWire.h"
#include "ProductIdentity.h"
#include "QRVNStatusBar.h"
#include "QRVNUsageBar.h"
#include "QRVNUsageAgentSpec.h"
#include "QRVNUsageStatusView.h"
#include "QRVNWindowController.h"
#include "Remote/HostClientPool.h"
#include "Remote/HostLimitsService.h"
#include "Remote/HostProjectLink.h"
#include "Remote/RemoteHost.h"
#include "SessionManager.h"

#include <QJsonArray>
#include <QtTest>

namespace TestFile_HostMetersTest {
// A host project window's usage meters: one mirror per agent account the host reports,
// fed by "limits.get" answers and "limits.updated" events, in registry order, refreshed
// by asking the host again; this computer's meters come back when the link goes.
namespace {
const QUuid kHostID = QUuid::fromString(QStringLiteral("{0b7d3e2a-6c4f-4a1e-8d9b-2f3e4a5b6c7d}"));

AgentLimits fiveHour(double percent)
{
    AgentLimits limits;
    limits.fiveHour = LimitWindow{percent, std::nullopt};
    return limits;
}

QJsonObject entry(const QString &agent, const QJsonValue &limits, const QJsonValue &observedAt = QJsonValue())
{
    QJsonObject e{{"agent", agent}, {"limits", limits}};
    if (!observedAt.isUndefined())
        e.insert("observed_at", observedAt);
    return e;
}

QJsonObject wire(double percent)
{
    return HostLimitsWire::encode(fiveHour(percent));
}

QStringList meterIDs(const QRVNUsageStatusView &view)
{
    QStringList ids;
    for (const QRVNUsageSegmentView *meter : view.meters())
        ids << meter->spec().agentID;
    return ids;
}

std::optional<double> fiveHourOf(const std::shared_ptr<HostLimitsService> &mirror)
{
    const std::optional<AgentLimits> limits = mirror->currentLimits();
    if (!limits || !limits->fiveHour)
        return std::nullopt;
    return limits->fiveHour->usedPercent;
}

struct HostWindow
{
    ScriptedHostClient client;
    HostProjectLink link;
    QRVNWindowController *controller = new QRVNWindowController;
    QRVNUsageStatusView *usage = controller->statusBar()->usageView();
    int specChanges = 0;

    HostWindow()
    {
        link.setClient(&client);
        link.setHostName(QStringLiteral("box"));
        link.setRemote(RemoteProject{kHostID, QStringLiteral("/srv/app")});
        controller->attachHost(&link);
        const std::function<void()> window = link.onUsageSpecsChanged;
        link.onUsageSpecsChanged = [this, window] {
            ++specChanges;
            window();
        };
    }
    ~HostWindow()
    {
        controller->windowWillClose();
        delete controller;
    }
};
}

class HostMetersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Known agents in registry order, then unknown ids by name; an unknown id is shown as
    // the default provider.
    void specOrder_data()
    {
        QTest::addColumn<QStringList>("reported");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("registry order") << QStringList{"grok", "claude", "codex"} << QStringList{"claude", "codex", "grok"};
        QTest::newRow("unknown last") << QStringList{"grok", "aider", "claude"} << QStringList{"claude", "grok", "aider"};
        QTest::newRow("unknowns by name") << QStringList{"zed", "codex", "amp"} << QStringList{"codex", "amp", "zed"};
    }
    void specOrder()
    {
        QFETCH(QStringList, reported);
        QFETCH(QStringList, shown);
        HostProjectLink link;
        link.setHostName(QStringLiteral("box"));
        for (const QString &id : reported)
            link.limitsService(id);
        QStringList ids;
        for (const QRVNUsageAgentSpec &spec : link.usageSpecs()) {
            ids << spec.agentID;
            const AgentRegistry::ProviderRef provider = AgentRegistry::provider(spec.agentID);
            QCOMPARE(spec.title, provider->shortName());
            QCOMPARE(spec.color, provider->accentColor());
            QCOMPARE(spec.service, link.limitsService(spec.agentID));
        }
        QCOMPARE(ids, shown);
        if (reported.contains("aider"))
            QCOMPARE(link.usageSpecs().last().title, AgentRegistry::defaultProvider()->shortName());
    }

    // Events and answers into the mirrors: a new agent adds its meter once, an older
    // observation changes nothing, limits without a window leave the meter empty, and
    // entries without an agent or a limits object are skipped.
    void adopting()
    {
        HostWindow w;
        QVERIFY(w.usage->meters().isEmpty()); // this computer's meters gave way
        w.link.adoptLimits(entry("codex", wire(20), 1000.5));
        QCOMPARE(w.specChanges, 1);
        QCOMPARE(meterIDs(*w.usage), QStringList{"codex"});
        const std::shared_ptr<HostLimitsService> codex = w.link.limitsService("codex");
        QCOMPARE(codex->logLabel(), QStringLiteral("HostLimits box/codex"));
        QCOMPARE(fiveHourOf(codex), 20.0);
        QTRY_COMPARE(w.usage->meters().first()->bar()->fraction(), 0.2);

        w.link.adoptLimits(entry("codex", wire(30), 1000.25)); // older
        QCOMPARE(fiveHourOf(codex), 20.0);
        w.link.adoptLimits(entry("codex", wire(40), 1000.75));
        QCOMPARE(fiveHourOf(codex), 40.0);
        w.link.adoptLimits(entry("codex", wire(50), QStringLiteral("later"))); // no usable time: not newer
        QCOMPARE(fiveHourOf(codex), 40.0);
        QCOMPARE(w.specChanges, 1);

        w.link.adoptLimits(entry("claude", QJsonObject{}));
        QCOMPARE(w.specChanges, 2);
        QCOMPARE(meterIDs(*w.usage), (QStringList{"claude", "codex"}));
        QCOMPARE(w.link.limitsService("claude")->currentLimits(), std::nullopt);

        w.link.adoptLimits(QJsonObject{{"limits", wire(5)}});
        w.link.adoptLimits(entry("grok", QStringLiteral("not limits")));
        w.link.adoptLimits(QJsonObject{{"agent", 7}, {"limits", wire(5)}});
        QCOMPARE(w.specChanges, 2);

        // A "limits.get" answer: each entry in order; a failed one changes nothing.
        w.client.replies.push_back(ScriptedHostClient::ok(
            {{"limits", QJsonArray{entry("grok", wire(70)), QJsonObject{{"agent", "x"}}, entry("codex", wire(90), 2000)}}}));
        w.client.replies.push_back(ScriptedHostClient::failed(HostClient::RequestError::Kind::offline));
        w.client.replies.push_back(ScriptedHostClient::ok({{"limits", QJsonArray{entry("zed", wire(1)), 3}}}));
        w.link.requestLimits();
        QTRY_COMPARE(meterIDs(*w.usage), (QStringList{"claude", "codex", "grok"}));
        QCOMPARE(fiveHourOf(codex), 90.0);
        QCOMPARE(fiveHourOf(w.link.limitsService("grok")), 70.0);
        w.link.requestLimits();
        w.link.requestLimits(); // holds a row that is no object: the whole list counts as empty
        QTRY_COMPARE(w.client.sent.size(), 3);
        QTest::qWait(50);
        QCOMPARE(meterIDs(*w.usage), (QStringList{"claude", "codex", "grok"}));
        QCOMPARE(w.client.methods(), (QStringList{"limits.get", "limits.get", "limits.get"}));
    }

    // Ids this build does not know get a meter up to a bound, over events and answers
    // alike; its own agents always do. Each id is a mirror, a meter and a queue: a host
    // that named ids without end froze the window rebuilding its meters (400 ids: 26 s).
    void unknownAgentsBounded()
    {
        HostWindow w;
        QStringList unknown;
        for (int i = 0; i < HostProjectLink::maxUnknownLimitAgents + 5; ++i)
            unknown << QStringLiteral("agent-%1").arg(i, 2, 10, QLatin1Char('0'));
        for (const QString &id : std::as_const(unknown))
            w.link.adoptLimits(entry(id, wire(10)));
        w.client.replies.push_back(
            ScriptedHostClient::ok({{"limits", QJsonArray{entry("zzz", wire(1)), entry("grok", wire(2))}}}));
        w.link.requestLimits();
        QTRY_COMPARE(w.client.sent.size(), 1);
        QTRY_VERIFY(meterIDs(*w.usage).contains("grok"));
        w.link.adoptLimits(entry("claude", wire(3)));
        const QStringList kept = unknown.mid(0, HostProjectLink::maxUnknownLimitAgents);
        QCOMPARE(meterIDs(*w.usage), QStringList({"claude", "grok"}) + kept);
        QCOMPARE(w.specChanges, HostProjectLink::maxUnknownLimitAgents + 2);
        // One already mirrored keeps taking its limits.
        w.link.adoptLimits(entry(kept.first(), wire(60), 5000));
        QCOMPARE(fiveHourOf(w.link.limitsService(kept.first())), 60.0);
    }

    // The refresh button asks the host once per meter; detaching brings back this
    // computer's meters.
    void refreshAndDetach()
    {
        HostWindow w;
        for (const QString &id : {"claude", "codex", "grok"})
            w.link.adoptLimits(entry(id, wire(10)));
        QCOMPARE(w.usage->meters().size(), 3);
        w.usage->refreshClicked();
        QTRY_COMPARE(w.client.sent.size(), 3);
        QTest::qWait(50);
        QCOMPARE(w.client.methods(), (QStringList{"limits.get", "limits.get", "limits.get"}));
        w.controller->detachHost();
        // This computer's meters come back: whatever agents it has installed just now (a
        // lookup may have finished meanwhile), and not the host's three.
        const auto localIDs = [] {
            QStringList ids;
            for (const QRVNUsageAgentSpec &spec : QRVNUsageAgentSpec::all())
                ids << spec.agentID;
            return ids;
        };
        QTRY_COMPARE(meterIDs(*w.usage), localIDs());
        QVERIFY(!w.link.onUsageSpecsChanged);
    }

    // A real host seeded with Codex limits fills the window's meter.
    void realHost()
    {
        CodexLimitsCache::standard().save(fiveHour(37), LimitsClock::systemNow());
        auto host = std::make_unique<RealHost>();
        QVERIFY2(host->start(), qPrintable(host->log()));
        const QUuid id = RemoteHost::localHostID();
        QRVNWindowController controller;
        controller.attachHost(RemoteProject{id, QStringLiteral("/srv/app")}, QStringLiteral("here"));
        HostProjectLink *link = controller.sessionManager()->hostLink();
        QTRY_COMPARE_WITH_TIMEOUT(link->client()->state(), HostClient::State::connected, 10000);
        link->requestLimits();
        QRVNUsageStatusView *usage = controller.statusBar()->usageView();
        QTRY_COMPARE_WITH_TIMEOUT(meterIDs(*usage), QStringList{"codex"}, 10000);
        QCOMPARE(fiveHourOf(link->limitsService("codex")), 37.0);
        QTRY_COMPARE(usage->meters().first()->bar()->fraction(), 0.37);
        controller.windowWillClose();
        QVERIFY(host->stop());
        QFile::remove(ProductIdentity::current().configDirPath() + QStringLiteral("/codex_limits.json"));
    }
};

QRVN_TEST(HostMetersTest)
} // namespace TestFile_HostMetersTest

#include "HostMetersTest.moc"
