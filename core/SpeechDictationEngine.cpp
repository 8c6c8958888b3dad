#include "SpeechDictationEngine.h"

#include "Platform/ModuleLoader.h"
#include "Platform/SpeechRecognizer.h"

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

bool SpeechDictationEngine::hasInputDevice()
{
    const auto hasInput = ModuleLoader::entryAs<MediaModule::HasAudioInput>(
        ModuleLoader::Module::media, MediaModule::hasAudioInputSymbol, nullptr);
    return hasInput && hasInput();
}

std::variant<SpeechDictationEngine::Input, QString> SpeechDictationEngine::openInput()
{
    if (!m_input) {
        QString why;
        const auto make = ModuleLoader::entryAs<MediaModule::MakeAudioInput>(
            ModuleLoader::Module::media, MediaModule::makeAudioInputSymbol, &why);
        if (!make)
            return why;
        m_input.reset(make());
    }
    return m_input->open();
}

void SpeechDictationEngine::closeInput()
{
    if (m_input)
        m_input->close();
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
