#include "SpeechDictationEngine.h"

#include "Platform/SpeechRecognizer.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>

SpeechDictationEngine::SpeechDictationEngine() : m_recognizer(std::make_unique<SpeechRecognizer>()) {}

SpeechDictationEngine::~SpeechDictationEngine()
{
    closeInput();
}

std::optional<QString> SpeechDictationEngine::recognitionUnavailable()
{
    if (m_recognizer->load())
        return std::nullopt;
    return m_recognizer->unavailableReason();
}

void SpeechDictationEngine::prepare(std::function<void()> ready)
{
    if (m_recognizer->isLoaded()) {
        ready();
        return;
    }
    QObject::connect(m_recognizer.get(), &SpeechRecognizer::loadFinished, m_recognizer.get(), std::move(ready),
                     Qt::SingleShotConnection);
    m_recognizer->loadInBackground();
}

bool SpeechDictationEngine::hasInputDevice()
{
    return !QMediaDevices::defaultAudioInput().isNull();
}

std::variant<SpeechDictationEngine::Input, QString> SpeechDictationEngine::openInput()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return QStringLiteral("no audio input device (no sound server or microphone)");
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) {
        format = device.preferredFormat();
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format))
            return QStringLiteral("the audio input does not record 16-bit samples");
    }
    m_source = std::make_unique<QAudioSource>(device, format);
    m_source->setBufferSize(format.bytesForFrames(4096));
    QIODevice *io = m_source->start();
    if (!io || m_source->error() != QAudio::NoError) {
        m_source.reset();
        return QStringLiteral("the audio input could not be opened");
    }
    return Input{io, format.sampleRate(), format.channelCount()};
}

void SpeechDictationEngine::closeInput()
{
    if (m_source) {
        m_source->stop();
        m_source.reset();
    }
}

std::optional<QString> SpeechDictationEngine::start(OnResult onResult)
{
    if (!m_recognizer->load())
        return m_recognizer->unavailableReason();
    const std::variant<Input, QString> opened = openInput();
    if (const QString *reason = std::get_if<QString>(&opened))
        return *reason;
    const Input input = std::get<Input>(opened);
    QObject::disconnect(m_recognizer.get(), nullptr, nullptr, nullptr);
    QObject::connect(m_recognizer.get(), &SpeechRecognizer::partialResult, m_recognizer.get(),
                     [onResult](const QString &text) { onResult(text, false); });
    QObject::connect(m_recognizer.get(), &SpeechRecognizer::finalResult, m_recognizer.get(),
                     [onResult](const QString &text) { onResult(text, true); });
    m_recognizer->start(input.device, input.sampleRate, input.channels);
    return std::nullopt;
}

void SpeechDictationEngine::stopAudio()
{
    m_recognizer->endAudio();
    closeInput();
}

void SpeechDictationEngine::cancel()
{
    m_recognizer->cancel();
    QObject::disconnect(m_recognizer.get(), nullptr, nullptr, nullptr);
}
