/*
 * Runs one dictation at a time, from the start of the engine to the delivery of its text.
 * startListening() starts the engine and numbers the attempt, handleResult() keeps the newest
 * text, and stopListening() ends the audio but waits for a final result or a time-out. Either of
 * these leads to finalizeTranscription(), which acts once per stop and hands the text to the sink
 * if one is set, otherwise to the active session's terminal. A start during the wait drops the
 * earlier text.
 */
#include "VoiceManager.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SystemLog.h"
#include "QRVNWindowController.h"
#include "Session.h"
#include "SessionManager.h"
#include "SpeechDictationEngine.h"

#include <QPointer>
#include <QTimer>

namespace {
const QString kLogPrefix = QStringLiteral("[VoiceManager] ");

VoiceManager::Scheduler mainQueueScheduler()
{
    return [](int ms, std::function<void()> fn) -> std::function<void()> {
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
            // Deferred deletion leaves the timer, and this closure it owns, alive while fn runs,
            // even when fn calls the cancel function.
            timer->deleteLater();
            fn();
        });
        timer->start(ms);
        QPointer<QTimer> guard(timer);
        // Cancels the wait. It may be called after the timer is gone, because the guard turns null
        // with the timer.
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
}
}

VoiceManager::Engine::~Engine() = default;

// Each argument left null gets the real engine, main-queue timer or system log, so a caller can
// replace any of them on its own.
VoiceManager::VoiceManager(std::unique_ptr<Engine> engine, Scheduler scheduler, Log log)
    : m_engine(engine ? std::move(engine) : std::make_unique<SpeechDictationEngine>())
    , m_schedule(scheduler ? std::move(scheduler) : mainQueueScheduler())
    , m_log(log ? std::move(log) : [](const QString &line) {
        // The system log writes the category's bracket itself: the line's own would
        // show twice.
        SystemLog::write(SystemLog::Level::Info, QStringLiteral("VoiceManager"), line.mid(kLogPrefix.size()));
    })
{
}

VoiceManager::~VoiceManager()
{
    if (m_finalizeTimeout)
        m_finalizeTimeout();
}

VoiceManager &VoiceManager::shared()
{
    // Allocated and not deleted, so the destructor does not run at program exit, when other
    // globals may already be gone.
    static VoiceManager *manager = new VoiceManager;
    return *manager;
}

void VoiceManager::showStartFailuresInWindows(VoiceManager &manager)
{
    QObject::connect(&manager, &VoiceManager::startFailed, &manager, [](const QString &reason) {
        // Looked up when the failure comes, since the key window can change after connecting.
        QRVNWindowController *controller = QRVNWindowController::keyController();
        DialogPresenter::Alert alert;
        alert.message = QStringLiteral("Dictation could not start");
        alert.informativeText = reason;
        alert.buttons = {QStringLiteral("OK")};
        DialogPresenter::shared().showSheet(alert, controller ? controller->window() : nullptr, {});
    });
}

void VoiceManager::log(const QString &line) const
{
    m_log(kLogPrefix + line);
}

void VoiceManager::requestAuthorization()
{
    // The answers need the recogniser's model and the audio stack, which load only when
    // the owner first dictates: every launch would pay for them otherwise, and most
    // owners never dictate. Recognition is "authorized" when the model loads; "not
    // determined" is all we can say otherwise. The microphone answer is whether an
    // input device exists.
    m_authorizationAsked = true;
}

void VoiceManager::answerAuthorization()
{
    if (!m_authorizationAsked)
        return;
    // Cleared before answering, so the answers are logged once per request and not at each start.
    m_authorizationAsked = false;
    if (m_engine->recognitionUnavailable())
        log(QStringLiteral("Speech recognition not authorized: 0"));
    else
        log(QStringLiteral("Speech recognition authorized"));
    log(QStringLiteral("Microphone access: ") + (m_engine->hasInputDevice() ? QStringLiteral("true") : QStringLiteral("false")));
}

void VoiceManager::setListening(bool listening)
{
    // State first, then the notice: the post runs later from the main queue, so observers read the
    // flag as it stands by then.
    m_isListening = listening;
    MainQueue::async([] { NotificationCenter::defaultCenter().post(voiceListeningDidChange); });
}

void VoiceManager::startListening()
{
    if (m_isListening)
        return;
    answerAuthorization();
    if (const std::optional<QString> unavailable = m_engine->recognitionUnavailable()) {
        log(QStringLiteral("Speech recognizer not available"));
        m_lastError = *unavailable;
        Q_EMIT startFailed(*unavailable);
        return;
    }
    // A new start abandons an earlier dictation that was still waiting for its text.
    if (m_finalizeTimeout) {
        m_finalizeTimeout();
        m_finalizeTimeout = nullptr;
    }
    m_awaitingFinal = false;
    m_engine->cancel();
    m_currentTranscription.clear();
    // Each attempt gets its own number, captured by its callback: a late result from attempt 1
    // finds m_generation at 2 and is ignored.
    const quint64 generation = ++m_generation;
    QPointer<VoiceManager> self(this);
    const std::optional<QString> failure = m_engine->start([self, generation](const QString &text, bool isFinal) {
        if (self && self->m_generation == generation)
            self->handleResult(text, isFinal);
    });
    if (failure) {
        log(QStringLiteral("Audio engine failed to start: ") + *failure);
        m_lastError = *failure;
        // Cancels what a partial start left behind before the signal goes out, so a slot that
        // starts again finds the state settled.
        cleanup();
        Q_EMIT startFailed(*failure);
        return;
    }
    m_lastError.reset();
    setListening(true);
    log(QStringLiteral("Started listening"));
}

void VoiceManager::handleResult(const QString &text, bool isFinal)
{
    m_currentTranscription = text;
    if (!isFinal)
        return;
    QPointer<VoiceManager> self(this);
    // Finalizing is queued rather than run inside the engine's own callback. If the owner has not
    // stopped yet, m_awaitingFinal is false and the queued call does nothing; the text stays for
    // the later stop.
    MainQueue::async([self] {
        if (self)
            self->finalizeTranscription();
    });
}

void VoiceManager::stopListening()
{
    if (!m_isListening)
        return;
    // Ends the audio without cancel(), because the final text is still expected from the engine.
    m_engine->stopAudio();
    setListening(false);
    // finalizeTranscription() ignores calls without this flag, so it is set before the time-out is
    // armed.
    m_awaitingFinal = true;
    QPointer<VoiceManager> self(this);
    m_finalizeTimeout = m_schedule(finalResultTimeoutMs, [self] {
        if (self)
            self->finalizeTranscription();
    });
}

void VoiceManager::finalizeTranscription()
{
    // The final result and the time-out may both arrive: the first clears the flag and the second
    // returns here.
    if (!m_awaitingFinal)
        return;
    m_awaitingFinal = false;
    if (m_finalizeTimeout) {
        m_finalizeTimeout();
        m_finalizeTimeout = nullptr;
    }
    const QString text = m_currentTranscription.trimmed();
    cleanup();
    // The length only: dictated text can be anything the owner said.
    log(QStringLiteral("Stopped listening. Transcription chars=") + QString::number(text.size()));
    // Taken out before the call, so a sink serves one dictation and may set its successor without
    // that being wiped. An empty dictation uses up the sink too, without calling it.
    const std::function<void(const QString &)> sink = std::move(transcriptionSink);
    transcriptionSink = nullptr;
    if (text.isEmpty())
        return;
    if (sink)
        sink(text);
    else
        deliverToActiveSession(text);
}

void VoiceManager::deliverToActiveSession(const QString &text)
{
    SessionManager *manager = SessionManager::current();
    Session *session = manager ? manager->activeSession() : nullptr;
    AgentTerminalView *terminal = session ? session->terminalView() : nullptr;
    if (!terminal) {
        log(QStringLiteral("No active session to type into; dictated text dropped (chars=") +
            QString::number(text.size()) + QLatin1Char(')'));
        return;
    }
    terminal->sendText(text);
}

void VoiceManager::cleanup()
{
    // Runs after a finished dictation as well as a failed start, so the listening notice can be
    // posted with the flag already false.
    m_engine->cancel();
    setListening(false);
}

#include "moc_VoiceManager.cpp"
