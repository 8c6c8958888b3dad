#pragma once
// Dictation on this machine: the default audio input (the media module) read by the
// offline recogniser (the speech module), both loaded at the first dictation. The input
// is opened through a virtual step so tests can feed a recorded file instead.

#include "Platform/MediaModule.h"
#include "VoiceManager.h"

#include <memory>
#include <variant>

class SpeechRecognizer;

class SpeechDictationEngine : public VoiceManager::Engine
{
public:
    SpeechDictationEngine();
    ~SpeechDictationEngine() override;

    std::optional<QString> recognitionUnavailable() override;
    bool hasInputDevice() override;
    std::optional<QString> start(OnResult onResult) override;
    void stopAudio() override;
    void cancel() override;

protected:
    using Input = MediaModule::Recording;
    // Opens the audio to recognise, or gives the reason it cannot.
    virtual std::variant<Input, QString> openInput();
    virtual void closeInput();

private:
    std::unique_ptr<SpeechRecognizer> m_recognizer;
    std::unique_ptr<MediaModule::AudioInput> m_input;
};
