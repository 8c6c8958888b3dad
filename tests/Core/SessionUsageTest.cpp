/*
 * Checks how a Session folds usage reports into its own state, and how its model and effort
 * switches reach the terminal. Reports arrive by two routes: snapshots pushed through the callback
 * the session gave to a hand-driven watcher, and status line documents applied straight to the
 * session. A fixture joins one session to a fake provider, a registry whose verdict the test
 * chooses, a recording journal and a manager that counts saves, so both fields and side effects
 * can be compared. The watcher exists only after startUsageWatcher, so tests that push snapshots
 * call that first. The switching test runs a real shell and reads back the bytes it received.
 */
#include "Agent/Limits/ClaudeStatusLineRegistry.h"
#include "Agent/Limits/ClaudeStatusLineSnapshot.h"
#include "Agent/Limits/UsageSnapshot.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Watchers/LocalCommandReporting.h"
#include "Agent/Watchers/UsageWatching.h"
#include "Platform/NotificationCenter.h"
#include "RecordingCrownJournal.h"
#include "Session.h"
#include "SessionManager.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionUsageTest {
namespace {

// A usage watcher the test drives by hand.
class DrivenWatcher final : public UsageWatching, public LocalCommandReporting
{
public:
    // The callback the session passed in; calling it delivers a reading as if the watcher had just
    // found one.
    std::function<void(const UsageSnapshot &)> onUpdate;
    QString directory;
    // What the session already held when the watcher was made, kept so a test can see what was
    // passed on.
    std::optional<QString> knownID;
    std::optional<QString> knownPath;
    bool stopped = false;
    void stop() override { stopped = true; }
    Handler onLocalCommandOutput() const override { return m_local; }
    void setOnLocalCommandOutput(Handler handler) override { m_local = std::move(handler); }

private:
    // Set by the session and handed back by the getter, so a test can call it as though the
    // command's output had appeared.
    Handler m_local;
};

// Provider with fixed answers, except for its id and effort command, which a test may change.
class UsageProvider final : public AgentProvider
{
public:
    // Also serves as display name and binary name. The fixture sets it before the session is
    // built.
    QString agentID = QStringLiteral("claude");
    // The trailing space matters, since the effort is appended directly: "/effort " and "high"
    // give "/effort high". With nullopt, effortCommand returns nothing for every effort.
    std::optional<QString> effortText = QStringLiteral("/effort ");
    // Mutable because makeUsageWatcher is const. It does not own the watcher, so it is usable only
    // while whoever received the unique_ptr keeps it, and it is null until a watcher has been
    // made.
    mutable DrivenWatcher *watcher = nullptr;

    QString id() const override { return agentID; }
    QString displayName() const override { return agentID; }
    QColor accentColor() const override { return Qt::white; }
    AgentMarkStyle markStyle() const override { return AgentMarkStyle::asterisk; }
    QString binaryName() const override { return agentID; }
    QString resolveLaunchCommand(const QString &) const override { return {}; }
    // The last ones stand for what a damaged or older model-catalog.json can offer.
    QStringList selectableModels() const override
    {
        // The odd entries must match the rows of switchesTypeTheCommand_data character for
        // character. Otherwise those rows would be refused merely as unknown models, and would say
        // nothing about the check on offered ones.
        return {QStringLiteral("opus"), QStringLiteral("sonnet"), QStringLiteral("sonnet\n!touch pwned"),
                QStringLiteral("--resume"), QStringLiteral("opus $(touch pwned)"), QStringLiteral("opus\x1b[201~")};
    }
    QStringList selectableEfforts() const override { return {QStringLiteral("low"), QStringLiteral("high")}; }
    std::optional<QString> effortCommand(const QString &effort) const override
    {
        return effortText ? std::optional<QString>(*effortText + effort) : std::nullopt;
    }
    std::unique_ptr<AgentStateMonitor> makeStateMonitor(const QUuid &) const override { return nullptr; }
    std::unique_ptr<UsageWatching> makeUsageWatcher(const QString &directory, const QUuid &,
                                                    const std::optional<QString> &knownID,
                                                    const std::optional<QString> &knownPath,
                                                    std::function<void(const UsageSnapshot &)> onUpdate) const override
    {
        auto made = std::make_unique<DrivenWatcher>();
        made->onUpdate = std::move(onUpdate);
        made->directory = directory;
        made->knownID = knownID;
        made->knownPath = knownPath;
        // Taken before the return gives ownership away. Making another watcher repoints this to
        // the newer one.
        watcher = made.get();
        return made;
    }
};

// Registry that answers from a set the test fills and logs model replies in order instead of
// passing them to the base class.
class RecordingRegistry final : public ClaudeStatusLineRegistry
{
public:
    RecordingRegistry()
        : ClaudeStatusLineRegistry(LimitsClock::Now(), 60)
    {
    }
    QSet<QUuid> withStatusLine;
    QList<QUuid> modelReplies;
    void noteModelReply(const QUuid &id) override { modelReplies << id; }
    ClaudeUsageSourceVerdict verdict(const QUuid &id) override
    {
        // Membership alone decides: a session absent from the set counts as having only its
        // transcript, which is the default in every test.
        return {withStatusLine.contains(id) ? ClaudeUsageSource::statusLine : ClaudeUsageSource::transcript, {}};
    }
};

// Manager whose autosave counts the request and does not call the base implementation.
class AutosaveCounter final : public SessionManager
{
public:
    int autosaves = 0;
    void autosave(double delay) override
    {
        // On a mismatch QCOMPARE marks the test failed and returns from here, so such a request is
        // not counted either.
        QCOMPARE(delay, 1.0);
        ++autosaves;
    }
};

// One session of the driven provider in a manager that counts autosaves, with the
// registry and the journal replaced for the test.
struct Fixture
{
    std::shared_ptr<UsageProvider> provider = std::make_shared<UsageProvider>();
    std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
    QList<RecordingCrownJournal::Call> journalCalls;
    // Declared after the list it records into, so it is released before that list is destroyed.
    // The manager comes later still and is therefore gone before the guard is.
    std::shared_ptr<void> journalGuard = RecordingCrownJournal::install(&journalCalls);
    AutosaveCounter manager;
    Session *session = nullptr;
    int usagePosts = 0;
    QObject observer;

    explicit Fixture(const QString &agentID = QStringLiteral("claude"))
    {
        // The id has to be in place before the session receives the provider.
        provider->agentID = agentID;
        ClaudeStatusLineRegistry::install(registry);
        session = new Session(QStringLiteral("tab"), std::nullopt, provider);
        manager.setProjectDir(TestHome::path());
        session->setManager(&manager);
        manager.registerSession(session, true, false);
        // Zeroed after registration, so the counts in the tests cover only what happens once
        // set-up is over.
        manager.autosaves = 0;
        // The lambda captures this, so a fixture must stay where it was built; the QObject member
        // already rules out copying it.
        NotificationCenter::defaultCenter().addObserver(Session::sessionUsageDidChange, nullptr, &observer,
                                                        [this](const Notification &) { ++usagePosts; });
    }
    ~Fixture()
    {
        // Runs before the members are destroyed, so the registry is uninstalled while the manager
        // and the provider still exist.
        ClaudeStatusLineRegistry::install(nullptr);
    }
    // Needs a watcher, so startUsageWatcher must have run. The session handles the snapshot within
    // this call, which is why tests compare right after it without waiting.
    void update(const UsageSnapshot &snapshot) { provider->watcher->onUpdate(snapshot); }
};

// Builds a report with fixed token counts, which the tests compare against. Context share and
// limits are left unset; a test that needs them adds them to the result.
UsageSnapshot snapshot(const std::optional<QString> &model, const std::optional<QString> &id = std::nullopt,
                       const std::optional<QString> &path = std::nullopt)
{
    UsageSnapshot s;
    s.tokensIn = 1200;
    s.tokensOut = 350;
    s.model = model;
    s.sessionID = id;
    s.transcriptPath = path;
    return s;
}

}

// Each slot ending in _data fills the table for the slot it is named after, which then runs once
// per row with a new fixture. Because the class is declared in a .cpp file, its moc output has to
// be included at the end.
class SessionUsageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void watcherModelAgainstTheStatusLine_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("statusLineWorks");
        QTest::addColumn<QString>("model");
        // Replies noted after one snapshot that names a model. Claude expects 1 even where the
        // status line's model wins, so noting the reply does not depend on adopting the model;
        // codex expects 0.
        QTest::addColumn<int>("modelReplies");
        QTest::newRow("claude, no status line") << "claude" << false << "opus" << 1;
        QTest::newRow("claude, working status line keeps its model") << "claude" << true << "sonnet" << 1;
        QTest::newRow("codex") << "codex" << false << "opus" << 0;
    }
    void watcherModelAgainstTheStatusLine()
    {
        QFETCH(QString, agent);
        QFETCH(bool, statusLineWorks);
        QFETCH(QString, model);
        QFETCH(int, modelReplies);
        Fixture f(agent);
        // Differs from the "opus" the watcher reports, so the final value shows which source won.
        f.session->setModel(QStringLiteral("sonnet"));
        if (statusLineWorks)
            f.registry->withStatusLine.insert(f.session->id());
        f.session->startUsageWatcher(TestHome::path());
        QVERIFY(f.provider->watcher);
        QCOMPARE(f.provider->watcher->directory, TestHome::path());

        UsageSnapshot s = snapshot(QStringLiteral("opus"));
        s.contextPercent = 25.0;
        f.update(s);
        QCOMPARE(f.session->model(), model);
        // Tokens and context share are taken from the watcher in every row, including the one that
        // keeps the status line's model.
        QCOMPARE(f.session->tokensIn(), 1200);
        QCOMPARE(f.session->tokensOut(), 350);
        QCOMPARE(f.session->contextPercent(), std::optional<double>(25.0));
        // One post per snapshot, however many fields it changed.
        QCOMPARE(f.usagePosts, 1);
        QCOMPARE(f.registry->modelReplies.size(), modelReplies);

        // Without a model or a context share, the earlier ones stay.
        f.update(snapshot(std::nullopt));
        QCOMPARE(f.session->model(), model);
        QCOMPARE(f.session->contextPercent(), std::optional<double>(25.0));
        // The second snapshot repeats the same token counts and brings nothing else, yet it is
        // posted too.
        QCOMPARE(f.usagePosts, 2);
    }

    void adoptsTheConversationOnce_data()
    {
        QTest::addColumn<SessionRole>("role");
        QTest::addColumn<int>("journalCalls");
        QTest::newRow("plain tab") << SessionRole::plain << 0;
        QTest::newRow("crown") << SessionRole::orchestrator << 1;
    }
    void adoptsTheConversationOnce()
    {
        QFETCH(SessionRole, role);
        QFETCH(int, journalCalls);
        Fixture f;
        f.session->setRole(role);
        f.session->startUsageWatcher(TestHome::path());
        f.update(snapshot(std::nullopt, QStringLiteral("conv-1"), QStringLiteral("/t/1.jsonl")));
        // The same report again: the id now equals the one held, so it adds neither a save nor a
        // journal entry.
        f.update(snapshot(std::nullopt, QStringLiteral("conv-1"), QStringLiteral("/t/1.jsonl")));
        QCOMPARE(f.session->agentSessionID(), std::optional<QString>("conv-1"));
        QCOMPARE(f.manager.autosaves, 1);
        QCOMPARE(f.journalCalls.size(), journalCalls);
        if (journalCalls) {
            QCOMPARE(f.journalCalls.first().sessionID, QStringLiteral("conv-1"));
            QCOMPARE(f.journalCalls.first().projectDir, TestHome::path());
            QCOMPARE(f.journalCalls.first().path, CrownSessionJournal::defaultPath());
        }
        // A new path alone is taken without saving; a missing id never clears the one held.
        f.update(snapshot(std::nullopt, std::nullopt, QStringLiteral("/t/2.jsonl")));
        QCOMPARE(f.session->agentTranscriptPath(), std::optional<QString>("/t/2.jsonl"));
        QCOMPARE(f.session->agentSessionID(), std::optional<QString>("conv-1"));
        QCOMPARE(f.manager.autosaves, 1);
        // A new conversation in the same tab is adopted and saved again; without a path
        // the old path stays.
        f.update(snapshot(std::nullopt, QStringLiteral("conv-2")));
        QCOMPARE(f.session->agentSessionID(), std::optional<QString>("conv-2"));
        QCOMPARE(f.session->agentTranscriptPath(), std::optional<QString>("/t/2.jsonl"));
        QCOMPARE(f.manager.autosaves, 2);
        // The second adoption doubles the count: 1 becomes 2 for the crown, while a plain tab
        // stays at 0.
        QCOMPARE(f.journalCalls.size(), journalCalls * 2);
    }

    void knownConversationGoesToTheWatcher()
    {
        Fixture f;
        // Id and path are set before the watcher starts, because they reach it as arguments of its
        // creation.
        f.session->setAgentSessionID(QStringLiteral("conv-k"));
        f.session->setAgentTranscriptPath(QStringLiteral("/t/k.jsonl"));
        f.session->startUsageWatcher(QStringLiteral("/w"));
        QCOMPARE(f.provider->watcher->knownID, std::optional<QString>("conv-k"));
        QCOMPARE(f.provider->watcher->knownPath, std::optional<QString>("/t/k.jsonl"));
    }

    void statusLineSnapshot()
    {
        Fixture f;
        f.session->setRole(SessionRole::orchestrator);
        // Cost and effort are set beforehand and left out of the document below, to show that the
        // two are treated differently when missing.
        f.session->setCostUSD(1.5);
        f.session->setEffort(QStringLiteral("high"));
        ClaudeStatusLineSnapshot s;
        // A full model id is reduced to the catalog's short name: this one must come out as
        // "opus".
        s.modelID = QStringLiteral("claude-opus-4-1-20250805");
        s.contextUsedPercent = 12.5;
        // Consistent with the share above: 25000 of 200000 is 12.5 percent.
        s.contextTokens = 25000;
        s.contextWindowSize = 200000;
        s.sessionID = QStringLiteral("conv-s");
        s.transcriptPath = QStringLiteral("/t/s.jsonl");
        AgentLimits limits;
        limits.weekly = LimitWindow{30, std::nullopt};
        s.limits = limits;
        f.session->applyStatusLine(s);
        QCOMPARE(f.session->model(), QStringLiteral("opus"));
        // No effort in the document clears it; no cost keeps the one held.
        QCOMPARE(f.session->effort(), std::nullopt);
        QCOMPARE(f.session->costUSD(), std::optional<double>(1.5));
        QCOMPARE(f.session->contextPercent(), std::optional<double>(12.5));
        QCOMPARE(f.session->contextTokens(), std::optional<qint64>(25000));
        QCOMPARE(f.session->contextWindowSize(), std::optional<qint64>(200000));
        QCOMPARE(f.session->limits(), std::optional<AgentLimits>(limits));
        QCOMPARE(f.session->agentSessionID(), std::optional<QString>("conv-s"));
        QCOMPARE(f.session->agentTranscriptPath(), std::optional<QString>("/t/s.jsonl"));
        // The id, path and limits all arrive in one document, which costs one save, one journal
        // entry and one post.
        QCOMPARE(f.manager.autosaves, 1);
        QCOMPARE(f.journalCalls.size(), 1);
        QCOMPARE(f.usagePosts, 1);
        // The same conversation from the watcher afterwards is no news.
        f.session->startUsageWatcher(TestHome::path());
        // This session is not in the registry's set, so the watcher's conversation would be
        // accepted; the counts stay at 1 because the id is already held.
        f.update(snapshot(std::nullopt, QStringLiteral("conv-s")));
        QCOMPARE(f.manager.autosaves, 1);
        QCOMPARE(f.journalCalls.size(), 1);
    }

    // The status line moved the tab to a new conversation (a /clear); the transcript
    // watcher still follows the old one and speaks again with the next limits.
    void watcherConversationAgainstTheStatusLine_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("statusLineWorks");
        QTest::addColumn<QString>("conversation");
        QTest::addColumn<QString>("transcript");
        // Applying the status line accounts for the first save. A second one follows only where
        // the watcher's old conversation is adopted again.
        QTest::addColumn<int>("autosaves");
        QTest::newRow("claude, working status line keeps the new conversation")
            << "claude" << true << "conv-new" << "/t/new.jsonl" << 1;
        QTest::newRow("claude, no status line") << "claude" << false << "conv-old" << "/t/old.jsonl" << 2;
        QTest::newRow("codex") << "codex" << false << "conv-old" << "/t/old.jsonl" << 2;
    }
    void watcherConversationAgainstTheStatusLine()
    {
        QFETCH(QString, agent);
        QFETCH(bool, statusLineWorks);
        QFETCH(QString, conversation);
        QFETCH(QString, transcript);
        QFETCH(int, autosaves);
        Fixture f(agent);
        if (statusLineWorks)
            f.registry->withStatusLine.insert(f.session->id());
        f.session->setAgentSessionID(QStringLiteral("conv-old"));
        f.session->setAgentTranscriptPath(QStringLiteral("/t/old.jsonl"));
        f.session->startUsageWatcher(TestHome::path());
        ClaudeStatusLineSnapshot s;
        s.sessionID = QStringLiteral("conv-new");
        s.transcriptPath = QStringLiteral("/t/new.jsonl");
        f.session->applyStatusLine(s);
        // Exactly 1 also shows that the setters and the start of the watcher above asked for no
        // save.
        QCOMPARE(f.manager.autosaves, 1);

        UsageSnapshot stale = snapshot(std::nullopt, QStringLiteral("conv-old"), QStringLiteral("/t/old.jsonl"));
        AgentLimits limits;
        limits.fiveHour = LimitWindow{12, std::nullopt};
        stale.limits = limits;
        f.update(stale);
        // The limits are taken in every row, even where the conversation in the same snapshot is
        // ignored.
        QCOMPARE(f.session->limits(), std::optional<AgentLimits>(limits));
        QCOMPARE(f.session->agentSessionID(), std::optional<QString>(conversation));
        QCOMPARE(f.session->agentTranscriptPath(), std::optional<QString>(transcript));
        QCOMPARE(f.manager.autosaves, autosaves);
        // Nor does a path without an id move the tab off its conversation's transcript.
        f.update(snapshot(std::nullopt, std::nullopt, QStringLiteral("/t/old.jsonl")));
        QCOMPARE(f.session->agentTranscriptPath(), std::optional<QString>(transcript));
    }

    // A slash command waits for its output line before the next text goes out.
    void localCommandOutputReleasesTheQueue()
    {
        Fixture f;
        f.session->startUsageWatcher(TestHome::path());
        // Starting the watcher is what installs this handler, so an empty one would mean the
        // session never subscribed.
        const LocalCommandReporting::Handler local = f.provider->watcher->onLocalCommandOutput();
        QVERIFY(local);
        f.session->sendText(QStringLiteral("/model opus"), true);
        // Held because the /model line before it is still waiting for its output.
        const Session::SendReceipt held = f.session->sendText(QStringLiteral("after the switch"), true);
        QVERIFY(held.held);
        // Dated a second ahead, so the output is later than the command however quickly the two
        // follow each other.
        local(QDateTime::currentDateTimeUtc().addSecs(1));
        // Compared without running the event loop, so the release has to happen inside the handler
        // call.
        QVERIFY(f.session->heldTickets().isEmpty());
    }

    void switchesTypeTheCommand_data()
    {
        QTest::addColumn<QString>("agent");
        QTest::addColumn<bool>("isModel");
        QTest::addColumn<QString>("value");
        // The exact bytes the program must receive, with \r as the Enter key. Empty means the
        // switch is refused and nothing may be typed.
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("model the catalog offers") << "claude" << true << "sonnet" << QByteArray("/model sonnet\r");
        QTest::newRow("unknown model") << "claude" << true << "gpt-9" << QByteArray();
        // Offered by the catalog, but not a word the agent's prompt can take as a model.
        QTest::newRow("offered model with a line break") << "claude" << true << "sonnet\n!touch pwned" << QByteArray();
        QTest::newRow("offered model that is an option") << "claude" << true << "--resume" << QByteArray();
        QTest::newRow("offered model with shell text") << "claude" << true << "opus $(touch pwned)" << QByteArray();
        QTest::newRow("offered model with a paste end") << "claude" << true << "opus\x1b[201~" << QByteArray();
        QTest::newRow("effort") << "claude" << false << "high" << QByteArray("/effort high\r");
        QTest::newRow("unknown effort") << "claude" << false << "max" << QByteArray();
        // "high" is on offer here too; the refusal comes from the provider having no effort
        // command, which the test body arranges for codex.
        QTest::newRow("effort without a command") << "codex" << false << "high" << QByteArray();
    }
    // Runs a shell that copies its input to a file, asks for the switch, and compares the file
    // with the expected bytes. The session's own values must change only when something was typed.
    void switchesTypeTheCommand()
    {
        QFETCH(QString, agent);
        QFETCH(bool, isModel);
        QFETCH(QString, value);
        QFETCH(QByteArray, typed);
        Fixture f(agent);
        if (agent == QLatin1String("codex"))
            f.provider->effortText.reset();
        const QString record = TestHome::makeDir(QStringLiteral("typed")) + QStringLiteral("/typed.bin");
        auto view = std::make_unique<AgentTerminalView>(80, 10);
        const QStringList env{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8", "HOME=" + TestHome::path()};
        // With sh -c the first argument after the script becomes $0, here the record file. Raw
        // mode keeps the terminal from turning \r into a newline or holding back input until a
        // line ends, so the file gets the bytes as sent. A false result from startProcess means
        // success.
        QVERIFY(!view->startProcess("/bin/sh", {"-c", "stty raw -echo; echo ready; exec cat > \"$0\"", record}, env,
                                    TestHome::path()));
        // Kept because the session takes ownership of the view on the next line.
        AgentTerminalView *v = view.get();
        f.session->setTerminalView(std::move(view));
        // Declared after the fixture, so it runs before the fixture is torn down, also when a
        // failed check returns early.
        auto stop = qScopeGuard([v] { v->terminateProcess(); });
        // "ready" is printed after stty, so seeing it means raw mode is on. Text typed earlier
        // could still be altered by the terminal.
        QTRY_VERIFY_WITH_TIMEOUT(v->currentScreenText().contains("ready"), 20000);
        // Starting values that differ from every accepted target. Setting them posts nothing, as
        // the refused rows compare usagePosts with 0.
        f.session->setModel(QStringLiteral("opus"));
        f.session->setEffort(QStringLiteral("low"));

        if (isModel)
            f.session->switchModel(value);
        else
            f.session->switchEffort(value);
        // A file that cannot be opened yet reads as empty, so the polling below simply tries
        // again.
        const auto readTyped = [&] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Silence cannot be waited for, so a marker is sent instead. Had the refused switch typed
        // anything, those bytes would stand before "x\r" in the file and the comparison would
        // fail.
        if (typed.isEmpty()) {
            QCOMPARE(f.usagePosts, 0);
            QCOMPARE(f.session->model(), QStringLiteral("opus"));
            QCOMPARE(f.session->effort(), std::optional<QString>("low"));
            // Something typed afterwards is the first thing the program got.
            f.session->sendText(QStringLiteral("x"), true);
            QTRY_COMPARE_WITH_TIMEOUT(readTyped(), QByteArray("x\r"), 20000);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(readTyped(), typed, 20000);
        QCOMPARE(f.usagePosts, 1);
        if (isModel)
            QCOMPARE(f.session->model(), value);
        else
            QCOMPARE(f.session->effort(), std::optional<QString>(value));
    }

    void exitedSessionSwitchesNothing()
    {
        Fixture f;
        f.session->setState(SessionState::exited);
        f.session->setModel(QStringLiteral("opus"));
        // Both values are on offer and would be accepted in a running session, so only the exited
        // state can explain the refusal.
        f.session->switchModel(QStringLiteral("sonnet"));
        f.session->switchEffort(QStringLiteral("high"));
        QCOMPARE(f.session->model(), QStringLiteral("opus"));
        // No effort was ever set here, so it must still be missing and not "high".
        QCOMPARE(f.session->effort(), std::nullopt);
        QCOMPARE(f.usagePosts, 0);
    }
};

QRVN_TEST(SessionUsageTest)
} // namespace TestFile_SessionUsageTest

#include "SessionUsageTest.moc"
