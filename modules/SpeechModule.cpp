// PocketSphinx behind the speech module's interface.

#include "Platform/SpeechModule.h"

#include <pocketsphinx.h>

namespace {
// Wraps a PocketSphinx decoder, which the exported function builds from three model paths. An
// utterance runs from startUtterance() through any number of process() calls to endUtterance(),
// and hypothesis() gives the text. The object owns the decoder and its configuration and frees
// both.
class Decoder final : public SpeechModule::Decoder
{
public:
    Decoder(ps_decoder_t *ps, cmd_ln_t *config) : m_ps(ps), m_config(config) {}
    ~Decoder() override
    {
        ps_free(m_ps);
        cmd_ln_free_r(m_config);
    }

    void startUtterance() override { ps_start_utt(m_ps); }
    void process(const std::int16_t *samples, std::size_t count) override
    {
        // The count is in samples, not bytes. The two FALSE arguments ask for recognition right
        // away and say that more audio may follow.
        ps_process_raw(m_ps, samples, count, FALSE, FALSE);
    }
    void endUtterance() override { ps_end_utt(m_ps); }
    QString hypothesis() override
    {
        qint32 score = 0;
        const char *hyp = ps_get_hyp(m_ps, &score);
        // Null means nothing was recognised and becomes an empty string.
        return hyp ? QString::fromUtf8(hyp) : QString();
    }

private:
    ps_decoder_t *m_ps;
    cmd_ln_t *m_config;
};
}

extern "C" __attribute__((visibility("default"))) SpeechModule::Decoder *
qrvn_speech_make_decoder(const QByteArray &acousticModel, const QByteArray &languageModel, const QByteArray &dictionary)
{
    // The log is discarded, so a null return is the caller's only sign of failure.
    cmd_ln_t *config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acousticModel.constData(), "-lm",
                                   languageModel.constData(), "-dict", dictionary.constData(), "-logfn", "/dev/null",
                                   nullptr);
    if (!config)
        return nullptr;
    ps_decoder_t *ps = ps_init(config);
    if (!ps) {
        // No Decoder has taken the configuration over yet, so it is released here.
        cmd_ln_free_r(config);
        return nullptr;
    }
    return new Decoder(ps, config);
}
