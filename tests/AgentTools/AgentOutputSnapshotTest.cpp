/*
 * Runs the installed Claude Code and Codex tools against a scripted model server on a headless
 * terminal, records the chunks they print, and replays those chunks into terminals rebuilt from a
 * snapshot. Each test queues the reply before launching the tool, waits for a marker from that
 * reply on screen, and lets the output settle. The recording is filled by the view's output tap
 * while the waits process events. The comparison then works on fresh engines fed from the
 * recording, so it never touches the live view.
 */
#include "../Host/SnapshotCompare.h"
#include "AgentToolHome.h"
#include "MessagesApiServer.h"
#include "ResponsesApiServer.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include "Agent/Terminal/AgentTerminalView.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace TestFile_AgentOutputSnapshotTest {
namespace {
// The tool lays out its output for this grid, so the live view and the replaying engine must share
// it; another width would wrap lines elsewhere. The capture file names spell out 120x40 and have
// to change with it.
constexpr int kColumns = 120;
constexpr int kRows = 40;

// What the tool printed, chunk by chunk, as the output tap hands it on.
struct Recording
{
    QList<QByteArray> chunks;
    QByteArray all() const { return chunks.join(); }
};

// QRVN_CAPTURE_AGENT_OUTPUT names a folder that receives the recorded bytes, the source
// of the snapshot tests' recorded streams.
void keep(const QString &name, const Recording &recording)
{
    const QString dir = qEnvironmentVariable("QRVN_CAPTURE_AGENT_OUTPUT");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QFile file(dir + QLatin1Char('/') + name);
    // A file that cannot be opened is passed over, so capturing never decides whether a test
    // passes.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(recording.all());
}

// At chunk boundaries through the whole turn: a terminal rebuilt from the host's snapshot
// shows the same, and stays the same as the rest of the output reaches both.
QString roundTripsAtCuts(const Recording &recording)
{
    const int cuts = 12;
    for (int k = 1; k <= cuts; ++k) {
        // Integer division spreads the cuts over the recording: 100 chunks give 8, 16, 25 and so
        // on up to 100. With fewer than 12 chunks the first cut is 0, a snapshot of a blank
        // terminal, and some cuts repeat. The last cut is the whole recording, which leaves
        // nothing for the second feeding loop.
        const qsizetype cut = recording.chunks.size() * k / cuts;
        TerminalEngine host(kColumns, kRows);
        for (qsizetype i = 0; i < cut; ++i)
            host.feed(recording.chunks.at(i));
        const auto rebuilt = SnapshotCompare::rebuild(host);
        QString diff = SnapshotCompare::difference(host, *rebuilt, 3000);
        if (!diff.isEmpty())
            return QStringLiteral("cut at chunk %1 of %2: %3").arg(cut).arg(recording.chunks.size()).arg(diff);
        // Feeding both engines the same remaining chunks brings out state that the first
        // comparison cannot show, because it only matters to later output.
        for (qsizetype i = cut; i < recording.chunks.size(); ++i) {
            host.feed(recording.chunks.at(i));
            rebuilt->feed(recording.chunks.at(i));
        }
        // The two terminals may hold different amounts of scrollback by now, so the smaller count
        // is the limit: with 900 and 700 lines, 700 is passed on. The alternate screen uses the
        // fixed limit instead.
        const int history = std::min(host.screen().scrollbackCount(), rebuilt->screen().scrollbackCount());
        diff = SnapshotCompare::difference(host, *rebuilt, host.isAlternateScreenActive() ? 3000 : history);
        if (!diff.isEmpty())
            return QStringLiteral("after cut %1 of %2: %3").arg(cut).arg(recording.chunks.size()).arg(diff);
    }
    return {};
}

// Starts the tool in a headless terminal of its own, recording its output.
std::unique_ptr<AgentTerminalView> start(const QString &tool, const QStringList &args,
                                         const AgentToolHome::Launch &launch, Recording &recording)
{
    auto view = std::make_unique<AgentTerminalView>(kColumns, kRows);
    // The tap is set before the process starts so the first bytes are recorded too. It holds a
    // reference, so the caller's recording must outlive the view; both tests declare it first for
    // that reason.
    view->setOnOutputTap([&recording](const QByteArray &bytes) { recording.chunks << bytes; });
    // A truthy result from startProcess means failure. The view is then destroyed here and the
    // caller's QVERIFY stops on the null pointer.
    if (view->startProcess(tool, args, launch.environment.toStringList(), launch.projectDir))
        return nullptr;
    return view;
}

void stop(AgentTerminalView &view)
{
    view.setOnProcessTerminated({});
    view.terminateProcess();
}
} // namespace

// The bytes real Claude Code and Codex print in a scripted turn, through the snapshot a
// host client would get at any moment of it.
class AgentOutputSnapshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claudeTurn()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        MessagesApiServer server;
        QVERIFY(server.start());
        // The marker 7f3a occurs in the reply but not in the typed question, so finding it on
        // screen means the reply was drawn.
        server.addReply(ModelReply::say(QStringLiteral("Scripted **reply** with `code` 7f3a\n\n- one\n- two")).delayed(2000));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareClaude(TestHome::makeDir(QStringLiteral("snapshot-claude")), server.baseUrl());
        Recording recording;
        const auto view = start(tools.claude, {}, launch, recording);
        QVERIFY(view);
        // Declared after the view, so it runs while the view still exists, also when a failed
        // check returns early.
        auto cleanup = qScopeGuard([&view] { stop(*view); });
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QChar(0x276F)), qPrintable(view->currentScreenText()),
                                  60000);
        view->sendText(QStringLiteral("What does the scripted model say?"));
        QTRY_VERIFY_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("scripted model say")), 30000);
        view->sendViewInput("\r");
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("7f3a")),
                                  qPrintable(view->currentScreenText()), 90000);
        // The marker can be on screen while the rest of the turn is still being drawn; this pause
        // lets the later chunks into the recording.
        QTest::qWait(1500);
        // Written before the comparison, so the bytes are there to look at even when the round
        // trip fails.
        keep(QStringLiteral("claude-turn-120x40.bin"), recording);
        const QString diff = roundTripsAtCuts(recording);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }

    void codexTurn()
    {
        const AgentToolHome::Tools &tools = AgentToolHome::installedTools();
        if (!tools.available())
            QSKIP(qPrintable(tools.skipReason));
        ResponsesApiServer server;
        QVERIFY(server.start());
        server.addReply(ModelReply::say(QStringLiteral("Scripted codex answer 3f9e\n\n1. first\n2. second")).delayed(2000));
        const AgentToolHome::Launch launch =
            AgentToolHome::prepareCodex(TestHome::makeDir(QStringLiteral("snapshot-codex")), server.baseUrl());
        // Guards run in reverse order of declaration: the tool is stopped first, then its daemons
        // are ended. It refers to launch, which therefore has to be declared above it.
        auto daemons = qScopeGuard([&launch] { AgentToolHome::endCodexDaemons(launch.home); });
        Recording recording;
        // The prompt goes in as an argument, so there is no input box to wait for and nothing to
        // type.
        const auto view = start(tools.codex, {QStringLiteral("Say the scripted answer")}, launch, recording);
        QVERIFY(view);
        auto cleanup = qScopeGuard([&view] { stop(*view); });
        QTRY_VERIFY2_WITH_TIMEOUT(view->currentScreenText().contains(QStringLiteral("3f9e")),
                                  qPrintable(view->currentScreenText()), 90000);
        QTest::qWait(1500);
        keep(QStringLiteral("codex-turn-120x40.bin"), recording);
        const QString diff = roundTripsAtCuts(recording);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
};

QRVN_TEST(AgentOutputSnapshotTest)
} // namespace TestFile_AgentOutputSnapshotTest

#include "AgentOutputSnapshotTest.moc"
