/*
 * Drives dictation from start to delivered text, first with a scripted engine and a hand-moved
 * clock, then with the real recogniser fed from WAV files. In the scripted tests a result enters
 * through the engine's stored callback, the voice manager keeps it until a final result or the
 * deadline ends the dictation, and the text goes to a one-time sink or, without one, to the active
 * session. The tests with real speech skip themselves when the model or the speech synthesiser is
 * not installed. Several tests set the current session manager to a local object and must clear it
 * before they return.
 */
#include "Agent/Providers/ShellProvider.h"
#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/ModuleLoader.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SpeechRecognizer.h"
#include "Session.h"
#include "SessionManager.h"
#include "ScriptedDialogPresenter.h"
#include "SpeechDictationEngine.h"
#include "StderrCapture.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "VoiceManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtEndian>
#include <QtTest>

#include <deque>
#include <map>

#include <unistd.h>

namespace TestFile_VoiceManagerTest {
namespace {
// An engine whose results the test sends; it records what dictation asked of it.
class ScriptedEngine : public VoiceManager::Engine
{
public:
    // When set, a start is refused with this reason before start() is called, so calls stays
    // empty.
    std::optional<QString> unavailable;
    std::deque<std::optional<QString>> startFailures; // next start's outcome; success when empty
    // Filled by a successful start and left in place after a stop, because the final result
    // normally arrives after the stop. A test may send a result only once a start has succeeded.
    OnResult onResult;
    QStringList calls;

    std::optional<QString> recognitionUnavailable() override { return unavailable; }
    bool hasInputDevice() override { return true; }
    std::optional<QString> start(OnResult callback) override
    {
        // Failed attempts are recorded too, so the count is of starts asked for, not of starts
        // that worked.
        calls << QStringLiteral("start");
        std::optional<QString> failure;
        if (!startFailures.empty()) {
            failure = startFailures.front();
            startFailures.pop_front();
        }
        // A failed start leaves the earlier callback as it was.
        if (!failure)
            onResult = std::move(callback);
        return failure;
    }
    void stopAudio() override { calls << QStringLiteral("stopAudio"); }
    void cancel() override { calls << QStringLiteral("cancel"); }
};

// Timers the test fires by hand: time passes only when the test says so.
class ManualClock
{
public:
    // The returned scheduler refers to this clock, so the clock must outlive the voice manager
    // that holds it. Scheduling hands back a function that cancels the timer; calling it after the
    // timer has fired does nothing, since erasing an absent id is harmless.
    VoiceManager::Scheduler scheduler()
    {
        return [this](int ms, std::function<void()> fn) {
            const int id = ++m_next;
            // The due time is absolute: a timer of 2000 ms set when the clock stands at 500 falls
            // due at 2500.
            m_pending[id] = {m_now + ms, std::move(fn)};
            return std::function<void()>([this, id] { m_pending.erase(id); });
        };
    }
    // Moves the time first, then runs what has fallen due, in the order the timers were created
    // and not by due time, because the map is sorted by id.
    void advance(int ms)
    {
        m_now += ms;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // A timer due exactly now fires, so advancing by the full timeout is enough to reach
            // the deadline.
            if (it->second.first <= m_now) {
                // The function is moved out and its entry erased before the call. By then the
                // timer no longer counts as pending, and cancelling its own id from inside finds
                // nothing.
                auto fn = std::move(it->second.second);
                it = m_pending.erase(it);
                fn();
            } else {
                ++it;
            }
        }
    }
    // Lets a test tell a cancelled deadline from one that simply has not been reached.
    size_t pending() const { return m_pending.size(); }

private:
    int m_now = 0, m_next = 0;
    std::map<int, std::pair<int, std::function<void()>>> m_pending;
};

// A voice manager wired to the scripted engine, the manual clock and a log list. Members are built
// in the order they are declared, so clock, engine and logs have to stay above voice, whose
// initialiser uses all three.
struct Rig
{
    ManualClock clock;
    // Owned by voice from its construction on; this pointer is kept only so that tests can script
    // the engine, and it is good for as long as voice lives.
    ScriptedEngine *engine = new ScriptedEngine;
    QStringList logs;
    VoiceManager voice{std::unique_ptr<VoiceManager::Engine>(engine), clock.scheduler(),
                       [this](const QString &line) { logs << line; }};
    QStringList delivered;

    // One call serves one dictation: the manager drops the sink once that dictation is over, so a
    // test that wants a second text must call this again.
    void sinkOnce()
    {
        voice.transcriptionSink = [this](const QString &text) { delivered << text; };
    }
    // Unlike final(), this does not run the event loop, since a partial result is only remembered
    // and nothing is delivered yet.
    void partial(const QString &text) { engine->onResult(text, false); }
    void final(const QString &text)
    {
        engine->onResult(text, true);
        QCoreApplication::processEvents(); // the delivery hops through the main queue
    }
};

// A WAV file read as 16-bit PCM: the recogniser takes the samples, not the header.
class WavInputEngine : public SpeechDictationEngine
{
public:
    explicit WavInputEngine(QString path) : m_file(std::move(path)) {}
    // The next dictation reads this file.
    void reads(const QString &path)
    {
        // A file name may not be changed while the file is open, and an earlier dictation leaves
        // it open.
        m_file.close();
        m_file.setFileName(path);
    }

protected:
    // Returns the input on success and the reason as text on failure. On success the file stands
    // at the first sample, so whoever reads the device gets sound and no header bytes.
    std::variant<Input, QString> openInput() override
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return m_file.errorString();
        // The first 12 bytes are "RIFF", a 4-byte size and "WAVE"; the size is not checked.
        const QByteArray head = m_file.read(12);
        if (!head.startsWith("RIFF") || head.mid(8, 4) != "WAVE")
            return QStringLiteral("not a WAV file");
        Input input;
        // After that the file is a row of chunks, each with a 4-byte name and a 4-byte
        // little-endian length. Unknown chunks are skipped by their length, so extra ones before
        // the sound do no harm.
        while (!m_file.atEnd()) {
            const QByteArray chunk = m_file.read(8);
            const quint32 size = qFromLittleEndian<quint32>(chunk.constData() + 4);
            if (chunk.startsWith("fmt ")) {
                const QByteArray fmt = m_file.read(size);
                // Inside the format chunk the channel count is at byte 2 and the sample rate at
                // byte 4. The chunk has to come before the data, because the function returns as
                // soon as it meets the data.
                input.channels = qFromLittleEndian<quint16>(fmt.constData() + 2);
                input.sampleRate = int(qFromLittleEndian<quint32>(fmt.constData() + 4));
            } else if (chunk.startsWith("data")) {
                // The input borrows the file, which stays a member of this engine. The length of
                // the data chunk is not passed on.
                input.device = &m_file;
                return input;
            } else {
                m_file.skip(size);
            }
        }
        return QStringLiteral("no data in the WAV file");
    }
    // The file stays open after a dictation; reads() closes it before switching to another.
    void closeInput() override {}

private:
    QFile m_file;
};

// Has espeak-ng say `text` into a WAV file; the reason when it cannot.
std::optional<QString> speak(const QString &wav, const QString &text)
{
    const QString espeak = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (espeak.isEmpty())
        return QStringLiteral("espeak-ng is not installed (scripts/install-deps.sh installs it)");
    QProcess speaker;
    // Arguments go as a list with no shell between, so the text needs no quoting.
    speaker.start(espeak, {QStringLiteral("-w"), wav, text});
    // This wait of up to two minutes also fails when the program could not be started, so that
    // case gives a reason too.
    if (!speaker.waitForFinished(120000) || speaker.exitStatus() != QProcess::NormalExit || speaker.exitCode() != 0)
        return QStringLiteral("espeak-ng failed: ") + QString::fromLocal8Bit(speaker.readAllStandardError());
    return std::nullopt;
}

// The CPU time the speech thread has used, in clock ticks; -1 while there is no such thread.
qint64 speechThreadTicks()
{
    // Linux lists each thread of the process as a folder here, and the speech thread is found by
    // its name.
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        // The kernel cuts thread names to 15 characters, and this prefix is exactly 15 long; a
        // longer one would match nothing.
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith("com.quorvane.sp"))
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // The fields after the name, which ends with the last ')': state is the first;
        // utime and stime are the 12th and 13th.
        const QByteArray line = stat.readAll();
        // Counting starts after the last bracket because a thread name may itself hold spaces or
        // brackets, which would shift the fields. The 2 steps over the bracket and the space
        // behind it.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
    }
    return -1;
}

// Writes a header and a run of zero samples. Returns the path, or an empty string when the file
// cannot be opened.
QString writeSilence(const QString &path, int sampleRate, int channels, int seconds)
{
    // Two bytes for each sample of each channel: 44100 Hz, 2 channels and 2 seconds give 352800
    // bytes.
    const quint32 dataBytes = quint32(sampleRate * channels * 2 * seconds);
    QByteArray wav("RIFF");
    // The bytes go out in the machine's own order, which matches the WAV format on little-endian
    // machines.
    auto u32 = [&wav](quint32 v) { wav.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&wav](quint16 v) { wav.append(reinterpret_cast<const char *>(&v), 2); };
    // The size field leaves out its own 8 bytes. What follows is 4 for "WAVE", 24 for the format
    // chunk and 8 for the data header, 36 in all, plus the samples: 352836 in the example above.
    u32(36 + dataBytes);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(quint32(sampleRate));
    // Bytes per second, 176400 for 44100 Hz stereo; the next field is the bytes of one sample
    // across all channels, here 4.
    u32(quint32(sampleRate * channels * 2));
    u16(quint16(channels * 2));
    u16(16);
    wav += "data";
    u32(dataBytes);
    // Zero is the middle of signed 16-bit sound, hence silence.
    wav += QByteArray(int(dataBytes), '\0');
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(wav);
    return path;
}
}

// Qt Test runs the slots in the order they are declared, and that order matters in two places: the
// log test must come first, and the authorization test must come before those that load the speech
// module.
class VoiceManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // First in the class: the system log decides once per process whether it mirrors to
    // standard error. Its line carries the "[VoiceManager]" bracket once.
    void systemLogLineCarriesThePrefixOnce()
    {
        qputenv("QRVN_LOG_STDERR", "1");
        auto *engine = new ScriptedEngine;
        engine->unavailable = QStringLiteral("no model");
        ManualClock clock;
        // No log function is passed here, unlike in the other tests, so the line takes the real
        // route to the system log.
        VoiceManager voice{std::unique_ptr<VoiceManager::Engine>(engine), clock.scheduler()};
        QString written;
        {
            // The capture covers only this block and is read before it ends, so later output goes
            // to standard error as usual.
            StderrCapture capture;
            voice.startListening();
            written = capture.text();
        }
        qunsetenv("QRVN_LOG_STDERR");
        QVERIFY2(written.contains(QStringLiteral("[VoiceManager] Speech recognizer not available")), qPrintable(written));
        // A doubled prefix would appear if the manager and the log each added the bracket.
        QVERIFY2(!written.contains(QStringLiteral("[VoiceManager] [VoiceManager]")), qPrintable(written));
    }

    // A start that fails, for want of a microphone or of a recogniser, reaches the key
    // window as an alert that says why.
    void failedStartReachesTheWindow_data()
    {
        QTest::addColumn<bool>("noRecognizer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no microphone") << false << "no audio input device";
        QTest::newRow("no recogniser") << true << "the speech model is not installed";
    }
    void failedStartReachesTheWindow()
    {
        QFETCH(bool, noRecognizer);
        QFETCH(QString, reason);
        // The presenter has to exist before the start, since the alert is looked for right after
        // startListening returns.
        ScriptedDialogPresenter presenter;
        Rig rig;
        VoiceManager::showStartFailuresInWindows(rig.voice);
        // The two causes take different routes: a missing recogniser is found before the engine is
        // started, a missing microphone only when the start itself fails. Both must end in the
        // same alert and the same lastError.
        if (noRecognizer)
            rig.engine->unavailable = reason;
        else
            rig.engine->startFailures.push_back(reason);
        rig.voice.startListening();
        QVERIFY(!rig.voice.isListening());
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.first().message, QStringLiteral("Dictation could not start"));
        QCOMPARE(presenter.alerts.first().informativeText, reason);
        QCOMPARE(rig.voice.lastError(), std::optional<QString>(reason));
        // The listening notice a failed start posts is delivered here, not to the next test.
        QCoreApplication::processEvents();
    }

    void doubleStartStartsOnce()
    {
        Rig rig;
        int posts = 0;
        QObject context;
        // The context object ties the observer to this test: the function counts in a local
        // variable and must not be called once the test has returned.
        NotificationCenter::defaultCenter().addObserver(VoiceManager::voiceListeningDidChange, nullptr, &context,
                                                        [&](const Notification &) { ++posts; });
        rig.voice.startListening();
        rig.voice.startListening();
        QCOMPARE(rig.engine->calls.count(QStringLiteral("start")), 1);
        QVERIFY(rig.voice.isListening());
        // The notice is posted through the event loop, so the count is polled. Two starts must
        // give one notice.
        QTRY_COMPARE(posts, 1);
        // Stopping when not recording changes nothing and posts nothing.
        Rig idle;
        idle.voice.stopListening();
        QVERIFY(idle.engine->calls.isEmpty());
        // Runs the loop once more so that a wrongly posted notice would be counted before the
        // comparison.
        QCoreApplication::processEvents();
        QCOMPARE(posts, 1);
    }

    // The timing column picks the route through the test: below the timeout the final result comes
    // before the deadline, above it the result comes after, and -1 means that none comes.
    void delivery_data()
    {
        QTest::addColumn<QStringList>("partials");
        QTest::addColumn<int>("finalAfterMs"); // -1: no final result
        QTest::addColumn<QString>("finalText");
        QTest::addColumn<QStringList>("delivered");
        QTest::newRow("final 0.5 s after the stop delivers at once")
            << QStringList{"hello"} << 500 << "hello world" << QStringList{"hello world"};
        QTest::newRow("no final: the last partial at the 2 s deadline")
            << QStringList{"hel", "hello"} << -1 << QString() << QStringList{"hello"};
        QTest::newRow("a final after the deadline is ignored")
            << QStringList{"hello"} << 2500 << "hello world" << QStringList{"hello"};
        // Both the partial and the final text are blank, so neither may be delivered, and the stop
        // line then has to report a length of 0.
        QTest::newRow("blank text delivers nothing") << QStringList{" \n "} << 100 << " \n\t" << QStringList{};
        QTest::newRow("ends trimmed, inner spaces kept")
            << QStringList{} << 100 << "  two  words \n" << QStringList{"two  words"};
    }
    void delivery()
    {
        QFETCH(QStringList, partials);
        QFETCH(int, finalAfterMs);
        QFETCH(QString, finalText);
        QFETCH(QStringList, delivered);
        Rig rig;
        rig.sinkOnce();
        rig.voice.startListening();
        for (const QString &p : partials)
            rig.partial(p);
        rig.voice.stopListening();
        QVERIFY(!rig.voice.isListening());
        // The early route: the final result arrives while the deadline is still pending and must
        // both deliver the text and cancel the timer.
        if (finalAfterMs >= 0 && finalAfterMs < VoiceManager::finalResultTimeoutMs) {
            rig.clock.advance(finalAfterMs);
            rig.final(finalText);
            QCOMPARE(rig.delivered, delivered);
            QCOMPARE(rig.clock.pending(), size_t(0)); // the deadline was cancelled
        }
        // Runs the full timeout in each case. After an early final result nothing more may be
        // delivered; otherwise this is the moment the last partial goes out, and a final result
        // sent afterwards must change nothing.
        rig.clock.advance(VoiceManager::finalResultTimeoutMs);
        if (finalAfterMs >= VoiceManager::finalResultTimeoutMs)
            rig.final(finalText);
        QCOMPARE(rig.delivered, delivered);
        // The sink is used once, also when nothing was delivered.
        QVERIFY(!rig.voice.transcriptionSink);
        // The stop line tells the length, never the words.
        const QString stopLine = rig.logs.filter(QStringLiteral("Stopped listening")).value(0);
        // The length is that of the trimmed text: "hello" gives 5, and a row that delivers nothing
        // gives 0 because value(0) is then an empty string.
        QCOMPARE(stopLine, QStringLiteral("[VoiceManager] Stopped listening. Transcription chars=") +
                               QString::number(delivered.value(0).size()));
    }

    void sinkOnlyForOneDictation()
    {
        Rig rig;
        SessionManager noWindow;
        // This manager has no sessions, which makes "no active session" certain whatever earlier
        // tests left behind.
        SessionManager::setCurrent(&noWindow);
        rig.sinkOnce();
        rig.voice.startListening();
        rig.voice.stopListening();
        rig.final(QStringLiteral("to the composer"));
        QCOMPARE(rig.delivered, QStringList{"to the composer"});
        // Without a new sink the text goes to the active session; there is none, so it
        // is dropped, and that is logged.
        rig.voice.startListening();
        rig.voice.stopListening();
        rig.final(QStringLiteral("to the terminal"));
        // Still one: the second text did not reach the used-up sink.
        QCOMPARE(rig.delivered.size(), 1);
        QVERIFY(rig.logs.last().startsWith(QStringLiteral("[VoiceManager] No active session")));
        // The dropped words themselves must not appear in the log, only the fact that they were
        // dropped.
        QVERIFY(!rig.logs.join('\n').contains(QStringLiteral("to the terminal")));
        // The manager is a local object, so the pointer to it is cleared before it goes.
        SessionManager::setCurrent(nullptr);
    }

    // After the first stop its text and deadline are still waiting. A second start has to throw
    // both away, or "first" would be delivered in the middle of the new dictation.
    void newStartAbandonsTheFinishingOne()
    {
        Rig rig;
        rig.sinkOnce();
        rig.voice.startListening();
        rig.partial(QStringLiteral("first"));
        rig.voice.stopListening();
        rig.voice.startListening();
        QVERIFY(rig.voice.isListening());
        // Long enough for the abandoned deadline to fire if it had survived.
        rig.clock.advance(VoiceManager::finalResultTimeoutMs);
        QVERIFY(rig.delivered.isEmpty());
        rig.partial(QStringLiteral("second"));
        rig.voice.stopListening();
        rig.final(QStringLiteral("second"));
        // The sink was set once, before the first start. Since the abandoned dictation delivered
        // nothing, it is still there for the second.
        QCOMPARE(rig.delivered, QStringList{"second"});
    }

    void failedStartThenAGoodOne()
    {
        Rig rig;
        QStringList failures;
        connect(&rig.voice, &VoiceManager::startFailed, this, [&](const QString &r) { failures << r; });
        // Only one failure is queued, so the second start finds the queue empty and succeeds.
        rig.engine->startFailures.push_back(QStringLiteral("no audio input device"));
        rig.voice.startListening();
        QVERIFY(!rig.voice.isListening());
        QCOMPARE(failures, QStringList{"no audio input device"});
        QCOMPARE(rig.voice.lastError(), std::optional<QString>("no audio input device"));
        QVERIFY(rig.logs.contains(QStringLiteral("[VoiceManager] Audio engine failed to start: no audio input device")));
        rig.voice.startListening();
        QVERIFY(rig.voice.isListening());
        // A start that works clears the error of the one before.
        QCOMPARE(rig.voice.lastError(), std::nullopt);
        QVERIFY(rig.logs.contains(QStringLiteral("[VoiceManager] Started listening")));
    }

    void unavailableRecognizer()
    {
        Rig rig;
        rig.engine->unavailable = QStringLiteral("no model");
        rig.voice.startListening();
        QVERIFY(!rig.voice.isListening());
        // The engine was not even asked to start: availability is checked first.
        QVERIFY(rig.engine->calls.isEmpty());
        QCOMPARE(rig.logs, QStringList{"[VoiceManager] Speech recognizer not available"});
    }

    // Launch asks for the answers, which need the recogniser and the audio stack: nothing
    // loads then; the first dictation loads the speech module and logs them, once.
    void authorizationAnswersAtTheFirstDictation()
    {
        if (!SpeechRecognizer::installedModel())
            QSKIP("pocketsphinx-en-us is not installed (scripts/install-deps.sh installs it)");
        // Holds only while nothing in this process has loaded the speech module, so a test that
        // loads it must not be moved above this one.
        QVERIFY(!ModuleLoader::isLoaded(ModuleLoader::Module::speech));
        ManualClock clock;
        QStringList logs;
        // The folder exists but the file does not, so opening the input fails with the file's own
        // error text.
        VoiceManager voice(std::make_unique<WavInputEngine>(TestHome::makeDir(QStringLiteral("no-recording")) +
                                                            QStringLiteral("/missing.wav")),
                           clock.scheduler(), [&](const QString &line) { logs << line; });
        voice.requestAuthorization();
        // An answer that came late, through the event loop, would show up within this wait.
        QTest::qWait(200);
        QVERIFY(logs.isEmpty());
        QVERIFY(!ModuleLoader::isLoaded(ModuleLoader::Module::speech));

        voice.startListening(); // the recording cannot open: the start fails after the answers
        QVERIFY(ModuleLoader::isLoaded(ModuleLoader::Module::speech));
        QVERIFY2(logs.size() >= 2, qPrintable(logs.join(QLatin1Char('\n'))));
        QCOMPARE(logs.at(0), QStringLiteral("[VoiceManager] Speech recognition authorized"));
        QVERIFY2(logs.at(1).startsWith(QStringLiteral("[VoiceManager] Microphone access: ")), qPrintable(logs.at(1)));
        QVERIFY(!voice.isListening());
        // The second start fails as well and adds to the log, which proves it ran; the
        // authorization line must still be there just once.
        const qsizetype after = logs.size();
        voice.startListening();
        QCOMPARE(logs.filter(QStringLiteral("Speech recognition authorized")).size(), 1);
        QVERIFY(logs.size() > after);
    }

    // A model file that is missing, empty, a folder or closed to the owner makes
    // dictation unavailable with the file named; the decoder, given it, would end the
    // whole application and every agent tab with it.
    void damagedModelIsUnavailable_data()
    {
        // An empty file name marks the undamaged row.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("damage");
        QTest::newRow("intact copy loads") << QString() << QString();
        // The control row: the copy made of links has to load, so that the failures in the other
        // rows can be put down to the damage alone.
        QTest::newRow("mixture weights missing") << "sendump" << "missing";
        QTest::newRow("mixture weights a dangling link") << "sendump" << "dangling";
        QTest::newRow("mixture weights unreadable") << "sendump" << "unreadable";
        QTest::newRow("model definition empty") << "mdef" << "empty";
        QTest::newRow("model definition a folder") << "mdef" << "folder";
        QTest::newRow("transition matrices empty") << "transition_matrices" << "empty";
    }
    void damagedModelIsUnavailable()
    {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        const std::optional<SpeechRecognizer::Model> installed = SpeechRecognizer::installedModel();
        if (!installed)
            QSKIP("pocketsphinx-en-us is not installed (scripts/install-deps.sh installs it)");
        // Root ignores file permissions, so the unreadable file would load and the row would fail
        // for no good reason.
        if (damage == QLatin1String("unreadable") && ::geteuid() == 0)
            QSKIP("running as root, which reads a file of mode 000 all the same");
        // The copy links to the installed files, all but the damaged one.
        const QString root = TestHome::makeDir(QStringLiteral("model-") + QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/en-us")));
        QVERIFY(QFile::link(installed->languageModel, root + QStringLiteral("/en-us.lm.bin")));
        QVERIFY(QFile::link(installed->dictionary, root + QStringLiteral("/cmudict-en-us.dict")));
        const QDir acoustic(installed->acousticModel);
        for (const QString &name : acoustic.entryList(QDir::Files)) {
            // In the control row the name is empty and matches no file, so everything is linked.
            if (name != file)
                QVERIFY(QFile::link(acoustic.filePath(name), root + QStringLiteral("/en-us/") + name));
        }
        const QString damaged = root + QStringLiteral("/en-us/") + file;
        if (damage == QLatin1String("dangling")) {
            // The folder then lists the file, but opening it fails. A check of the names alone
            // would miss this.
            QVERIFY(QFile::link(root + QStringLiteral("/gone"), damaged));
        } else if (damage == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(damaged));
        } else if (damage == QLatin1String("empty") || damage == QLatin1String("unreadable")) {
            // Copying /dev/null makes an empty file. The unreadable case needs a real copy and not
            // a link, because changing permissions through a link would change the installed
            // model.
            QVERIFY(QFile::copy(damage == QLatin1String("empty") ? QStringLiteral("/dev/null") : acoustic.filePath(file), damaged));
            if (damage == QLatin1String("unreadable"))
                QVERIFY(QFile::setPermissions(damaged, QFileDevice::WriteOwner));
        }

        SpeechRecognizer recognizer(root);
        if (file.isEmpty()) {
            QVERIFY2(recognizer.load(), qPrintable(recognizer.unavailableReason()));
            return;
        }
        QVERIFY(!recognizer.load());
        // The reason has to hold the full path, so that the user can tell which file to repair.
        QVERIFY2(recognizer.unavailableReason().contains(damaged), qPrintable(recognizer.unavailableReason()));
        QVERIFY(!recognizer.isLoaded());
    }

    // A long dictation the decoder has fallen behind on is dropped as soon as its text
    // is delivered: the speech thread does not go on decoding minutes of audio nobody
    // will read, and the next dictation is recognised at once, not after that backlog.
    void abandonedBacklogIsNotDecoded()
    {
        if (!SpeechRecognizer::installedModel())
            QSKIP("pocketsphinx-en-us is not installed (scripts/install-deps.sh installs it)");
        if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            QSKIP("espeak-ng is not installed (scripts/install-deps.sh installs it)");
        const QString dir = TestHome::makeDir(QStringLiteral("long-dictation"));
        QStringList words;
        const QStringList some{"open", "the", "project", "and", "run", "all", "tests", "then", "commit", "change"};
        // Ten words in a row use all ten entries, since 7 and 10 share no factor, and each further
        // ten starts one entry later: i = 0 gives entry 0, i = 1 gives 7, i = 10 gives 71 % 10 =
        // 1.
        for (int i = 0; i < 1200; ++i)
            words << some.at((i * 7 + i / 10) % some.size());
        const QString longWav = dir + QStringLiteral("/long.wav");
        std::optional<QString> unsaid = speak(longWav, words.join(QLatin1Char(' ')));
        QVERIFY2(!unsaid, qPrintable(unsaid.value_or(QString())));
        const QString shortWav = dir + QStringLiteral("/short.wav");
        unsaid = speak(shortWav, QStringLiteral("open the project and run all the tests"));
        QVERIFY2(!unsaid, qPrintable(unsaid.value_or(QString())));

        ManualClock clock;
        QStringList logs;
        // The voice manager owns the engine; the pointer is kept to switch recordings later.
        auto *engine = new WavInputEngine(longWav);
        VoiceManager voice(std::unique_ptr<VoiceManager::Engine>(engine), clock.scheduler(),
                           [&](const QString &line) { logs << line; });
        QStringList delivered;
        voice.transcriptionSink = [&](const QString &text) { delivered << text; };
        // The stop hands the whole recording to the decoder at once, as a machine too
        // busy to decode in real time does over a long dictation.
        voice.startListening();
        QVERIFY(voice.isListening());
        voice.stopListening();
        // Ends the first dictation by its deadline, with whatever partial text there was, while
        // the decoder still has the backlog before it.
        clock.advance(VoiceManager::finalResultTimeoutMs);
        QVERIFY(logs.join('\n').contains(QStringLiteral("Stopped listening")));

        // Idle: no CPU time over a quarter of a second.
        QVERIFY(speechThreadTicks() >= 0);
        // Equal readings 250 ms apart mean the thread used no measurable CPU time. Two readings of
        // -1 would be equal as well, which is why the thread is checked to exist first.
        const auto idle = [] {
            const qint64 before = speechThreadTicks();
            QTest::qWait(250);
            return speechThreadTicks() == before;
        };
        // A decoder still working through the backlog would keep the ticks rising past this limit.
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);

        // The first dictation logged the same stop line, so the list is emptied before the second
        // is watched for.
        logs.clear();
        // The first dictation may have had no text by its deadline and then delivered nothing, so
        // the check below counts from here and not from a fixed number.
        const qsizetype earlier = delivered.size();
        engine->reads(shortWav);
        voice.transcriptionSink = [&](const QString &text) { delivered << text; };
        voice.startListening();
        QVERIFY(voice.isListening());
        voice.stopListening();
        // The clock is not advanced for this dictation, so only a real final result can bring the
        // stop line.
        QTRY_VERIFY_WITH_TIMEOUT(logs.join('\n').contains(QStringLiteral("Stopped listening")), 60000);
        QCOMPARE(delivered.size(), earlier + 1);
        QVERIFY(!delivered.last().isEmpty());
    }

    // A spoken sentence through the real recogniser lands in a real shell tab as typed
    // text without a Return; a recording of silence delivers nothing.
    void spokenSentenceReachesAShellTab()
    {
        if (!SpeechRecognizer::installedModel())
            QSKIP("pocketsphinx-en-us is not installed (scripts/install-deps.sh installs it)");
        if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            QSKIP("espeak-ng is not installed (scripts/install-deps.sh installs it)");
        const QString dir = TestHome::makeDir(QStringLiteral("dictation"));
        const QString wav = dir + QStringLiteral("/sentence.wav");
        const std::optional<QString> unsaid = speak(wav, QStringLiteral("open the project and run all the tests"));
        QVERIFY2(!unsaid, qPrintable(unsaid.value_or(QString())));

        SessionManager manager;
        manager.setProjectDir(dir);
        SessionManager::CreateOptions options;
        // Prints a marker and then leaves cat reading, so the terminal echoes what is typed and no
        // shell prompt mixes with it.
        options.command = QStringLiteral("printf 'ready\\n'; exec cat");
        Session *tab = manager.createSession(std::make_shared<ShellProvider>(), options);
        // Dictating before the marker shows could put the text ahead of it, and the checks below
        // read only what follows the marker.
        QTRY_VERIFY_WITH_TIMEOUT(tab->terminalView()->currentScreenText().contains(QStringLiteral("ready")), 60000);
        // No sink is set in this test, so the text goes to the active session of the current
        // manager, which is this tab.
        SessionManager::setCurrent(&manager);

        ManualClock clock; // the deadline never fires: the final result decides
        QStringList logs;
        VoiceManager voice(std::make_unique<WavInputEngine>(wav), clock.scheduler(),
                           [&](const QString &line) { logs << line; });
        voice.startListening();
        QVERIFY(voice.isListening());
        voice.stopListening();
        QTRY_VERIFY_WITH_TIMEOUT(logs.join('\n').contains(QStringLiteral("Stopped listening")), 120000);
        const QString stop = logs.filter(QStringLiteral("Stopped listening")).first();
        // Takes what follows the last equals sign: a line ending in "chars=38" gives 38.
        const int chars = stop.section(QLatin1Char('='), -1).toInt();
        QVERIFY2(chars > 0, qPrintable(stop));
        // cat echoes a line only after Return: the text shows once, from the terminal's echo.
        QTRY_VERIFY_WITH_TIMEOUT(tab->terminalView()->currentScreenText().section(QStringLiteral("ready"), 1).trimmed().size() ==
                                     chars,
                                 30000);
        // Had a Return been sent, cat would print the line a second time; the pause gives that
        // copy time to arrive before the size is compared again.
        QTest::qWait(300);
        const QString after = tab->terminalView()->currentScreenText().section(QStringLiteral("ready"), 1).trimmed();
        QCOMPARE(after.size(), chars);
        QVERIFY(!after.contains(QLatin1Char('\n')));

        // Silence: nothing is typed.
        const QString quiet = writeSilence(dir + QStringLiteral("/silence.wav"), 44100, 2, 2);
        QVERIFY(!quiet.isEmpty());
        // The stop line of the spoken sentence would otherwise satisfy the wait below at once.
        logs.clear();
        VoiceManager silent(std::make_unique<WavInputEngine>(quiet), clock.scheduler(),
                            [&](const QString &line) { logs << line; });
        silent.startListening();
        silent.stopListening();
        QTRY_VERIFY_WITH_TIMEOUT(logs.join('\n').contains(QStringLiteral("Stopped listening")), 120000);
        // The stop line must report zero characters; the screen is then compared with its earlier
        // state to show that nothing was typed.
        QVERIFY2(logs.join('\n').contains(QStringLiteral("chars=0")), qPrintable(logs.join('\n')));
        QTest::qWait(300);
        QCOMPARE(tab->terminalView()->currentScreenText().section(QStringLiteral("ready"), 1).trimmed(), after);
        // Cleared before the manager, a local object, is destroyed; the call after it closes the
        // one tab this test opened.
        SessionManager::setCurrent(nullptr);
        manager.closeSession(0);
    }
};

QRVN_TEST(VoiceManagerTest)
} // namespace TestFile_VoiceManagerTest

#include "VoiceManagerTest.moc"
