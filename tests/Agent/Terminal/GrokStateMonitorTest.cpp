/*
 * Follows an event word along its way: python parses the TOML fragment that holds the hook
 * commands, a real shell runs those commands, and the words they append to a file come back out of
 * the monitor as session states. Harness ties a monitor to a fresh session id and collects what
 * its callback reports. Tests that expect states wait with the QTRY macros, which keep the event
 * loop running while the file is followed; a plain compare right after an append would come too
 * early. The tests that parse hooks need python3 with tomllib.
 */
#include "Agent/Providers/GrokHome.h"
#include "Agent/Terminal/GrokStateMonitor.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <sys/stat.h>

namespace TestFile_GrokStateMonitorTest {

namespace {
// Appends lines to a file, as the hooks do.
bool append(const QString &path, const QByteArray &bytes)
{
    // Opening for append creates a missing file but no missing folder. The destructor closes the
    // file on return, so the bytes are written out before the caller looks at it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

// The hook blocks of a TOML text as python's own TOML reader sees them:
// [{"event", "matcher" (or null), "command", "timeout"}].
QJsonArray parsedHooks(const QString &toml, QString *error)
{
    // Events come out in the order in which each first appears in the text, and the blocks of one
    // event stay together in file order. The tests rely on this when they address hooks by index.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, json, tomllib\n"
                                 "doc = tomllib.loads(sys.stdin.read())\n"
                                 "out = []\n"
                                 "for event, blocks in doc.get('hooks', {}).items():\n"
                                 "    for b in blocks:\n"
                                 "        for h in b['hooks']:\n"
                                 "            out.append({'event': event, 'matcher': b.get('matcher'),"
                                 " 'type': h['type'], 'command': h['command'], 'timeout': h['timeout']})\n"
                                 "print(json.dumps(out))\n")});
    python.write(toml.toUtf8());
    // The script reads its input to the end, so without this close it would wait until the
    // time-out.
    python.closeWriteChannel();
    // When python is missing or takes too long, the error text may be empty. When the TOML is bad
    // or tomllib is absent, it holds the traceback.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        *error = QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    // A block without a matcher arrives here as JSON null, since the script uses get for that key.
    // The other keys are read with plain indexing, so a hook without a type, command or timeout
    // fails the whole parse.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// Runs one hook command as a shell would, with the given bytes on its input. A zero exit code is
// not enough: text on standard error also counts as failure, so a hook that complains but succeeds
// is caught.
bool runHook(const QString &command, const QByteArray &input)
{
    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    sh.write(input);
    sh.closeWriteChannel();
    return sh.waitForFinished(60000) && sh.exitStatus() == QProcess::NormalExit && sh.exitCode() == 0
           && sh.readAllStandardError().isEmpty();
}

// The marker keeps a file that can't be opened apart from an empty one, which gives an empty
// array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

struct Harness
{
    QUuid id = QUuid::createUuid();
    QList<SessionState> reported;
    std::unique_ptr<GrokStateMonitor> monitor;

    Harness()
    {
        monitor = std::make_unique<GrokStateMonitor>(id);
        // The callback holds the address of this Harness. The unique_ptr member and the declared
        // destructor rule out copying and moving, so that address stays good as long as the
        // monitor lives.
        monitor->setOnStateChange([this](SessionState s) { reported << s; });
    }
    ~Harness()
    {
        // The monitor goes first, so nothing follows the event file or calls back while the file
        // and the private home are removed.
        monitor.reset();
        QFile::remove(GrokStateMonitor::eventPath(id));
        GrokHome::discard(id);
    }
};
}

// The Grok state monitor: hooks in the session's private Grok home append event words to
// the session's event file, which the monitor follows.
class GrokStateMonitorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void mappedState_data()
    {
        using S = std::optional<SessionState>;
        QTest::addColumn<QString>("line");
        // The column type must be the very type that QFETCH names in the test below; S is only an
        // alias for it.
        QTest::addColumn<S>("state");
        QTest::newRow("busy") << "busy" << S(SessionState::generating);
        // White space around a word is ignored, but the word itself must match whole and in lower
        // case: "busy now" and "Busy" both give an empty optional, not a default state.
        QTest::newRow("tool, blanks before, break after") << "  tool\n" << S(SessionState::generating);
        QTest::newRow("idle") << "idle" << S(SessionState::userInput);
        QTest::newRow("authfail") << "authfail" << S(SessionState::userInput);
        QTest::newRow("attention") << "attention" << S(SessionState::needsAttention);
        QTest::newRow("capital B") << "Busy" << S();
        QTest::newRow("capitals") << "IDLE" << S();
        QTest::newRow("empty") << "" << S();
        QTest::newRow("other text") << "busy now" << S();
    }
    void mappedState()
    {
        QFETCH(QString, line);
        QFETCH(std::optional<SessionState>, state);
        QCOMPARE(GrokStateMonitor::mappedState(line), state);
    }

    // The fragment is registered when the monitor is made, before any launch builds the
    // private home; the composed configuration carries it.
    void fragmentReachesThePrivateHome()
    {
        Harness h;
        // No start() has run yet, so making the monitor is enough to register the fragment.
        QVERIFY(GrokHome::hasFragments(h.id));
        const std::optional<QString> home = GrokHome::prepare(h.id);
        QVERIFY(home);
        QString error;
        const QJsonArray hooks = parsedHooks(QString::fromUtf8(readFile(*home + "/config.toml")), &error);
        // Eight is the number of hooks the fragment holds, the same eight listed in
        // hooksAppendTheirWords, so the composed file may add none of its own and lose none. If
        // only the count is wrong, the message is empty.
        QVERIFY2(hooks.size() == 8, qPrintable(error));
        QVERIFY(hooks.at(0).toObject().value("command").toString().contains(GrokStateMonitor::eventPath(h.id)));
    }

    // Python's TOML reader takes the fragment; real sh runs each hook with JSON on its
    // input into a path holding a quote and a blank. A sub-agent's hook writes nothing.
    void hooksAppendTheirWords()
    {
        // The quote in the name would end a carelessly quoted shell word, and the blank would
        // split an unquoted one. The path also has to survive TOML quoting before the shell sees
        // it.
        const QString path = TestHome::makeDir("grok-hooks") + "/it's an event.log";
        QString error;
        const QJsonArray hooks = parsedHooks(GrokStateMonitor::hooksTOML(path), &error);
        QVERIFY2(!hooks.isEmpty(), qPrintable(error));
        // The rows follow the order parsedHooks returns. StopFailure stands twice, first without a
        // matcher and then with one; the second is index 4, which the hookBlock check below uses
        // again.
        const QList<std::tuple<QString, QJsonValue, QString>> expected{
            {"UserPromptSubmit", QJsonValue(), "busy"},   {"PostToolUse", QJsonValue(), "tool"},
            {"Stop", QJsonValue(), "idle"},               {"StopFailure", QJsonValue(), "idle"},
            {"StopFailure", "authentication_failed", "authfail"}, {"StopCancelled", QJsonValue(), "idle"},
            {"Notification", "idle_prompt", "idle"},      {"Notification", "permission_prompt", "attention"},
        };
        QCOMPARE(hooks.size(), expected.size());
        // Grows along with the file: after the first three hooks both hold "busy\ntool\nidle\n".
        // Comparing the whole content each time also shows that a hook appends and never
        // overwrites.
        QByteArray words;
        for (qsizetype i = 0; i < hooks.size(); ++i) {
            const QJsonObject hook = hooks.at(i).toObject();
            const auto &[event, matcher, word] = expected.at(i);
            QCOMPARE(hook.value("event").toString(), event);
            QCOMPARE(hook.value("matcher").isNull() ? QJsonValue() : hook.value("matcher"), matcher);
            QCOMPARE(hook.value("type").toString(), QStringLiteral("command"));
            QCOMPARE(hook.value("timeout").toInt(), 10);
            const QString command = hook.value("command").toString();
            QVERIFY(runHook(command, R"({"hook_event_name":")" + event.toUtf8() + R"(","session_id":"g1"})"));
            words += word.toUtf8() + "\n";
            QCOMPARE(readFile(path), words);
            // The same command runs again with a subagentType field in its input. The expected
            // words are not extended, so a single extra byte in the file would fail the next
            // compare.
            QVERIFY(runHook(command, R"({"hook_event_name":"x","subagentType":"explore"})"));
            QCOMPARE(readFile(path), words);
        }
        // Blocks with a matcher in the form the private home writes them.
        QVERIFY(GrokStateMonitor::hooksTOML(path).contains(
            GrokHome::hookBlock("StopFailure", hooks.at(4).toObject().value("command").toString(),
                                QStringLiteral("authentication_failed"), 10)));
        // With the file gone the hook still ends quietly.
        QVERIFY(runHook(hooks.at(0).toObject().value("command").toString().replace(path, "/nonexistent/dir/f"), "{}"));
    }

    void wordsBecomeStates()
    {
        Harness h;
        const QString path = h.monitor->eventPath();
        h.monitor->start(QString());
        // The file has to exist before the checks below; start() brings it into being without any
        // hook having run.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 20000);
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        // Only the owner may read or write the event file. The mask leaves out the file type bits
        // that st_mode also carries.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        QVERIFY(h.reported.isEmpty());
        // Three words give two reports: the second "busy" maps to the state already held and is
        // not reported again.
        QVERIFY(append(path, "busy\nbusy\nidle\n"));
        QTRY_COMPARE_WITH_TIMEOUT(h.reported, (QList<SessionState>{SessionState::generating, SessionState::userInput}),
                                  20000);
        // Already at the prompt: authfail changes nothing; attention then tool do.
        QVERIFY(append(path, "authfail\nBusy\nattention\n  tool\n"));
        // Four words add two reports to the two above. The monitor is already at userInput, so
        // "authfail" is no change, and "Busy" maps to no state; "attention" and the indented
        // "tool" make numbers three and four.
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.size(), 4, 20000);
        QCOMPARE(h.reported.mid(2), (QList<SessionState>{SessionState::needsAttention, SessionState::generating}));
    }

    void startReadsWhatIsThereAndRestartsReadAgain()
    {
        Harness h;
        const QString path = h.monitor->eventPath();
        // These words are written before the monitor starts, so they are only reported if the file
        // is read from its beginning and its content is kept when start() prepares it.
        QVERIFY(append(path, "busy\nattention\n"));
        h.monitor->start(QString());
        h.monitor->start(QString()); // one tailer: each word once
        QTRY_COMPARE_WITH_TIMEOUT(h.reported,
                                  (QList<SessionState>{SessionState::generating, SessionState::needsAttention}), 20000);
        h.monitor->stop();
        // Written while nothing follows the file; the next start has to pick it up.
        QVERIFY(append(path, "idle\n"));
        // A new tailer reads the file from its start; the stopped one delivers nothing more.
        h.monitor->start(QString());
        // Two reports from the first run plus three from the second, which reads "busy",
        // "attention" and "idle" anew, make five.
        QTRY_COMPARE_WITH_TIMEOUT(h.reported.size(), 5, 20000);
        QCOMPARE(h.reported, (QList<SessionState>{SessionState::generating, SessionState::needsAttention,
                                                  SessionState::generating, SessionState::needsAttention,
                                                  SessionState::userInput}));
    }

    // The event file is made fresh, never through a link; a file of the user is kept.
    void eventFileIsOurs()
    {
        const QString dir = TestHome::makeDir("grok-event-file");
        QVERIFY(GrokStateMonitor::prepareEventFile(dir + "/new.log"));
        QVERIFY(append(dir + "/kept.log", "busy\n"));
        QVERIFY(GrokStateMonitor::prepareEventFile(dir + "/kept.log"));
        QCOMPARE(readFile(dir + "/kept.log"), QByteArray("busy\n"));
        // The link points at a file that doesn't exist. An open that followed it would create
        // elsewhere.log, so the check after the refusal shows that nothing was made through the
        // link.
        QVERIFY(QFile::link(dir + "/elsewhere.log", dir + "/link.log"));
        QVERIFY(!GrokStateMonitor::prepareEventFile(dir + "/link.log"));
        QVERIFY(!QFile::exists(dir + "/elsewhere.log"));
        // A folder in place of the file must be refused too, since no words can be appended to it.
        QVERIFY(QDir().mkpath(dir + "/folder.log"));
        QVERIFY(!GrokStateMonitor::prepareEventFile(dir + "/folder.log"));
    }

    void feedAndResetChangeNothing()
    {
        Harness h;
        // "busy" would count as an event word in the event file, but here it comes as terminal
        // output, which this monitor doesn't read for states.
        h.monitor->feed("busy\n\x1b[2J");
        h.monitor->reset();
        QVERIFY(!h.monitor->reportsPromptReadiness());
        QVERIFY(!h.monitor->attentionIsConfirmMenu());
        // Gives a report that was queued rather than called directly the chance to arrive before
        // the list is checked.
        QCoreApplication::processEvents();
        QVERIFY(h.reported.isEmpty());
    }
};

// The class carries Q_OBJECT inside a .cpp file, so its moc output has to be included at the end,
// after the class is complete.
QRVN_TEST(GrokStateMonitorTest)
} // namespace TestFile_GrokStateMonitorTest

#include "GrokStateMonitorTest.moc"
