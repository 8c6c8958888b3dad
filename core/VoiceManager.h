#pragma once
// Dictation: records from the default input while push-to-talk is held (or the chat
// composer's microphone is on), recognises US English offline, and when the owner stops
// hands the final text to whoever asked for it, else types it into the active session
// of the current project window, without a Return. Main thread only.

#include <QLatin1String>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class VoiceManager : public QObject
{
    Q_OBJECT
public:
    // Recording and recognition together, as the platform offers them.
    class Engine
    {
    public:
        using OnResult = std::function<void(const QString &text, bool isFinal)>;
        virtual ~Engine();
        // The model loads; otherwise the reason.
        virtual std::optional<QString> recognitionUnavailable() = 0;
        virtual bool hasInputDevice() = 0;
        // Starts recording and a recognition that reports through onResult on the main
        // thread; the reason when recording cannot start.
        virtual std::optional<QString> start(OnResult onResult) = 0;
        // Stops recording and ends the audio; the final result follows.
        virtual void stopAudio() = 0;
        // Drops the recognition; nothing more is reported.
        virtual void cancel() = 0;
    };
    // Runs fn on the main thread after ms milliseconds; the returned function cancels it.
    using Scheduler = std::function<std::function<void()>(int ms, std::function<void()> fn)>;
    using Log = std::function<void(const QString &line)>;

    static constexpr QLatin1String voiceListeningDidChange{"QRVNVoiceListeningDidChange"};
    static constexpr int finalResultTimeoutMs = 2000;

    // Empty arguments take the offline recogniser on the default input, main-queue
    // timers and the system log.
    explicit VoiceManager(std::unique_ptr<Engine> engine = {}, Scheduler scheduler = {}, Log log = {});
    ~VoiceManager() override;
    static VoiceManager &shared();
    // Shows every failed start of `manager` on the key project window, so a press of the
    // dictation keys that records nothing says why.
    static void showStartFailuresInWindows(VoiceManager &manager);

    // Logs whether recognition can run and whether there is a microphone, once the
    // engine is ready; returns at once.
    // Records that launch asked; the answers are logged at the first startListening().
    void requestAuthorization();
    void startListening();
    void stopListening();
    bool isListening() const { return m_isListening; }

    // Where the next finished text goes instead of the terminal; used once.
    std::function<void(const QString &)> transcriptionSink;
    // Why the last start failed, for the status bar and the chat composer; cleared by a
    // start that works.
    std::optional<QString> lastError() const { return m_lastError; }

Q_SIGNALS:
    // A start failed; the window shows the reason briefly.
    void startFailed(const QString &reason);

private:
    void setListening(bool listening);
    void handleResult(const QString &text, bool isFinal);
    void finalizeTranscription();
    void deliverToActiveSession(const QString &text);
    void cleanup();
    void log(const QString &line) const;
    void answerAuthorization();

    std::unique_ptr<Engine> m_engine;
    Scheduler m_schedule;
    Log m_log;
    bool m_isListening = false;
    // Asked at launch, answered at the first start (see requestAuthorization).
    bool m_authorizationAsked = false;
    bool m_awaitingFinal = false;
    QString m_currentTranscription;
    std::function<void()> m_finalizeTimeout; // cancels the pending deadline
    std::optional<QString> m_lastError;
    // Bumped by each start, so a late result of an abandoned dictation is ignored.
    quint64 m_generation = 0;
};
