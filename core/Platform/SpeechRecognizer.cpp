#include "Platform/SpeechRecognizer.h"

#include "Platform/ModuleLoader.h"
#include "Platform/SpeechModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <vector>

namespace {
constexpr int kTargetRate = 16000;
constexpr int kChunkFrames = 1024;
const char *const kModelRoot = "/usr/share/pocketsphinx/model/en-us";

// Mixes to mono and resamples by linear interpolation, carrying the position and the
// last sample across chunks so the joins do not click.
class Downmixer
{
public:
    Downmixer(int rate, int channels) : m_step(double(rate) / kTargetRate), m_channels(std::max(1, channels)) {}

    std::vector<qint16> convert(const QByteArray &pcm)
    {
        const auto *samples = reinterpret_cast<const qint16 *>(pcm.constData());
        const qsizetype frames = pcm.size() / qsizetype(sizeof(qint16) * m_channels);
        std::vector<double> mono;
        mono.reserve(size_t(frames) + 1);
        mono.push_back(m_last);
        for (qsizetype f = 0; f < frames; ++f) {
            int sum = 0;
            for (int c = 0; c < m_channels; ++c)
                sum += samples[f * m_channels + c];
            mono.push_back(double(sum) / m_channels);
        }
        std::vector<qint16> out;
        // Positions are relative to mono[0], the previous chunk's last sample.
        while (m_position + 1 < double(mono.size())) {
            const size_t i = size_t(m_position);
            const double t = m_position - double(i);
            out.push_back(qint16(std::lround(mono[i] * (1 - t) + mono[i + 1] * t)));
            m_position += m_step;
        }
        m_position -= double(mono.size() - 1);
        m_last = mono.back();
        return out;
    }

private:
    double m_step;
    int m_channels;
    double m_position = 1.0; // the first output sample is the first new input sample
    double m_last = 0;
};

// Lives on the worker thread; owns the decoder.
class Decoder : public QObject
{
public:
    std::unique_ptr<SpeechModule::Decoder> ps;
    bool inUtterance = false;
    QString lastPartial;
    std::function<void(const QString &)> onPartial, onFinal;

    void begin()
    {
        if (inUtterance)
            ps->endUtterance();
        ps->startUtterance();
        inUtterance = true;
        lastPartial.clear();
    }

    void feed(const std::vector<qint16> &samples)
    {
        if (!inUtterance || samples.empty())
            return;
        ps->process(samples.data(), samples.size());
        const QString partial = ps->hypothesis();
        if (partial != lastPartial) {
            lastPartial = partial;
            onPartial(partial);
        }
    }

    void finish()
    {
        if (!inUtterance)
            return;
        ps->endUtterance();
        inUtterance = false;
        onFinal(ps->hypothesis());
    }

    void drop()
    {
        if (inUtterance)
            ps->endUtterance();
        inUtterance = false;
    }
};

// PocketSphinx ends the whole process (exit or a crash) instead of failing when one of
// these acoustic model files is missing, empty, a folder or unreadable; the others it
// reports. Their mixture weights are in "sendump", or in "mixture_weights" without it.
std::optional<QString> damagedAcousticFile(const QString &folder)
{
    const QDir dir(folder);
    // A dangling link counts as there: it is the file the decoder would read.
    const QFileInfo sendump(dir.filePath(QStringLiteral("sendump")));
    const bool hasSendump = sendump.exists() || sendump.isSymLink();
    const QString weights = hasSendump || !dir.exists(QStringLiteral("mixture_weights"))
                                ? QStringLiteral("sendump")
                                : QStringLiteral("mixture_weights");
    for (const QString &name : {QStringLiteral("mdef"), QStringLiteral("transition_matrices"), weights}) {
        QFile file(dir.filePath(name));
        if (!QFileInfo(file).isFile() || file.size() == 0 || !file.open(QIODevice::ReadOnly))
            return file.fileName();
    }
    return std::nullopt;
}

// A decoder made from the model under `root` by the speech module, or the reason there is none.
std::unique_ptr<SpeechModule::Decoder> loadModel(const QString &root, QString *reason)
{
    const std::optional<SpeechRecognizer::Model> model = SpeechRecognizer::modelAt(root);
    if (!model) {
        *reason = QStringLiteral("the US English speech model is not installed (pocketsphinx-en-us)");
        return nullptr;
    }
    if (const std::optional<QString> damaged = damagedAcousticFile(model->acousticModel)) {
        *reason = QStringLiteral("the speech model is damaged: %1 is missing, empty or unreadable").arg(*damaged);
        return nullptr;
    }
    const auto make = ModuleLoader::entryAs<SpeechModule::MakeDecoder>(ModuleLoader::Module::speech,
                                                                       SpeechModule::makeDecoderSymbol, reason);
    if (!make)
        return nullptr;
    std::unique_ptr<SpeechModule::Decoder> decoder(make(QFile::encodeName(model->acousticModel),
                                                        QFile::encodeName(model->languageModel),
                                                        QFile::encodeName(model->dictionary)));
    if (!decoder)
        *reason = QStringLiteral("the speech model could not be loaded");
    return decoder;
}
}

struct SpeechRecognizer::Private
{
    QString modelRoot;
    QThread thread;
    Decoder *decoder = nullptr; // owned by the thread's lifetime, deleted on it
    bool loaded = false;
    QString reason;
    QPointer<QIODevice> audio;
    std::unique_ptr<Downmixer> downmixer;
    int bytesPerFrame = 2;
    bool draining = false;
    QByteArray pending; // a partial frame left by a sequential device
    QTimer pump;
    // Bumped by every start and cancel, so results of a dropped utterance are ignored.
    std::atomic<quint64> generation{0};
};

std::optional<SpeechRecognizer::Model> SpeechRecognizer::installedModel()
{
    return modelAt(QString::fromLatin1(kModelRoot));
}

std::optional<SpeechRecognizer::Model> SpeechRecognizer::modelAt(const QString &root)
{
    Model model{root + QStringLiteral("/en-us"), root + QStringLiteral("/en-us.lm.bin"),
                root + QStringLiteral("/cmudict-en-us.dict")};
    if (!QFileInfo(model.acousticModel).isDir() || !QFileInfo::exists(model.languageModel) ||
        !QFileInfo::exists(model.dictionary))
        return std::nullopt;
    return model;
}

SpeechRecognizer::SpeechRecognizer(QObject *parent) : SpeechRecognizer(QString::fromLatin1(kModelRoot), parent) {}

SpeechRecognizer::SpeechRecognizer(const QString &modelRoot, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->modelRoot = modelRoot;
    d->thread.setObjectName(QStringLiteral("com.quorvane.speech"));
    d->pump.setInterval(5);
    connect(&d->pump, &QTimer::timeout, this, &SpeechRecognizer::readAvailable);
}

SpeechRecognizer::~SpeechRecognizer()
{
    cancel();
    if (d->decoder) {
        QMetaObject::invokeMethod(d->decoder, [decoder = d->decoder] { delete decoder; }, Qt::BlockingQueuedConnection);
        d->decoder = nullptr;
    }
    d->thread.quit();
    d->thread.wait();
}

bool SpeechRecognizer::load()
{
    if (d->loaded)
        return true;
    std::unique_ptr<SpeechModule::Decoder> loaded = loadModel(d->modelRoot, &d->reason);
    if (!loaded)
        return false;
    auto *decoder = new Decoder;
    decoder->ps = std::move(loaded);
    decoder->moveToThread(&d->thread);
    d->decoder = decoder;
    d->thread.start();
    d->loaded = true;
    return true;
}

bool SpeechRecognizer::isLoaded() const
{
    return d->loaded;
}

QString SpeechRecognizer::unavailableReason() const
{
    return d->reason;
}

void SpeechRecognizer::start(QIODevice *audio, int sampleRate, int channels)
{
    if (!load())
        return;
    cancel();
    const quint64 generation = ++d->generation;
    d->audio = audio;
    d->downmixer = std::make_unique<Downmixer>(sampleRate, channels);
    d->bytesPerFrame = 2 * std::max(1, channels);
    d->pending.clear();
    QPointer<SpeechRecognizer> self(this);
    auto relay = [self, generation](void (SpeechRecognizer::*signal)(const QString &)) {
        return [self, generation, signal](const QString &text) {
            if (!self)
                return;
            QMetaObject::invokeMethod(self, [self, generation, signal, text] {
                if (self && self->d->generation == generation)
                    Q_EMIT(self.data()->*signal)(text);
            });
        };
    };
    Decoder *decoder = d->decoder;
    auto onPartial = relay(&SpeechRecognizer::partialResult);
    auto onFinal = relay(&SpeechRecognizer::finalResult);
    QMetaObject::invokeMethod(decoder, [decoder, onPartial, onFinal] {
        decoder->onPartial = onPartial;
        decoder->onFinal = onFinal;
        decoder->begin();
    });
    if (audio->isSequential())
        connect(audio, &QIODevice::readyRead, this, &SpeechRecognizer::readAvailable);
    d->pump.start();
    readAvailable();
}

void SpeechRecognizer::readAvailable()
{
    QIODevice *audio = d->audio;
    if (!audio || !d->downmixer || !d->decoder)
        return;
    Decoder *decoder = d->decoder;
    // A decoder slower than the audio falls behind; once the utterance is dropped, what
    // is still queued for it is skipped rather than decoded for nobody. The counter
    // outlives the decoder (see the destructor).
    const std::atomic<quint64> *current = &d->generation;
    const quint64 generation = d->generation;
    // 1024 frames at a time; a bounded number of chunks per turn of the event loop,
    // except when the audio has ended and everything left must go.
    for (int round = 0; d->draining || round < 64; ++round) {
        QByteArray pcm = d->pending + audio->read(kChunkFrames * d->bytesPerFrame);
        const qsizetype whole = pcm.size() - pcm.size() % d->bytesPerFrame;
        d->pending = pcm.mid(whole);
        pcm.truncate(whole);
        if (pcm.isEmpty())
            break;
        std::vector<qint16> samples = d->downmixer->convert(pcm);
        QMetaObject::invokeMethod(decoder, [decoder, current, generation, samples = std::move(samples)] {
            if (*current == generation)
                decoder->feed(samples);
        });
    }
}

void SpeechRecognizer::endAudio()
{
    if (!d->audio || !d->decoder)
        return;
    d->draining = true;
    readAvailable();
    d->draining = false;
    disconnect(d->audio, nullptr, this, nullptr);
    d->audio = nullptr;
    d->pump.stop();
    Decoder *decoder = d->decoder;
    const std::atomic<quint64> *current = &d->generation;
    const quint64 generation = d->generation;
    QMetaObject::invokeMethod(decoder, [decoder, current, generation] {
        if (*current == generation)
            decoder->finish();
    });
}

void SpeechRecognizer::cancel()
{
    ++d->generation;
    d->pump.stop();
    if (d->audio)
        disconnect(d->audio, nullptr, this, nullptr);
    d->audio = nullptr;
    d->downmixer.reset();
    if (Decoder *decoder = d->decoder)
        QMetaObject::invokeMethod(decoder, [decoder] { decoder->drop(); });
}

#include "moc_SpeechRecognizer.cpp"
