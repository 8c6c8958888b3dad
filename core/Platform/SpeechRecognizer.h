#pragma once
// Offline US English speech recognition: PocketSphinx (the speech module, loaded with
// the first model) with the model Debian ships.
// Audio is 16-bit PCM at any rate and channel count, read from any QIODevice in
// 1024-frame chunks and converted to 16 kHz mono; decoding runs on a worker thread.
// Partial hypotheses arrive during the utterance and the final one after endAudio(),
// always on the thread that made the recognizer.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QIODevice;

class SpeechRecognizer : public QObject
{
    Q_OBJECT
public:
    struct Model
    {
        QString acousticModel; // folder
        QString languageModel;
        QString dictionary;
    };
    // The en-US model of the pocketsphinx-en-us package, when installed.
    static std::optional<Model> installedModel();
    // A model laid out as that package lays it out, under `root`.
    static std::optional<Model> modelAt(const QString &root);

    explicit SpeechRecognizer(QObject *parent = nullptr);
    // Recognises with the model under `modelRoot` instead of the installed one.
    explicit SpeechRecognizer(const QString &modelRoot, QObject *parent = nullptr);
    ~SpeechRecognizer() override;

    // Loads the model once (a few hundred milliseconds); false (with the reason) when it
    // cannot.
    bool load();
    bool isLoaded() const;
    QString unavailableReason() const;

    // Starts an utterance reading from `audio` (not owned; it must outlive the
    // utterance). A sequential device is read as data arrives, a file at once.
    void start(QIODevice *audio, int sampleRate, int channels);
    // No more audio: decode what was read and report the final hypothesis.
    void endAudio();
    // Drops the utterance; nothing more is reported for it.
    void cancel();

Q_SIGNALS:
    void partialResult(const QString &text);
    void finalResult(const QString &text);

private:
    void readAvailable();

    struct Private;
    std::unique_ptr<Private> d;
};
