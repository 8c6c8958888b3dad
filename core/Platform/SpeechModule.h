#pragma once
// What the speech module offers (PocketSphinx): a decoder of 16 kHz mono 16-bit
// samples. Header only, shared with the module, which links against PocketSphinx alone.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace SpeechModule {
class Decoder
{
public:
    virtual ~Decoder() = default;
    virtual void startUtterance() = 0;
    virtual void process(const std::int16_t *samples, std::size_t count) = 0;
    virtual void endUtterance() = 0;
    // The best hypothesis so far, empty when there is none.
    virtual QString hypothesis() = 0;
};

// A decoder of the model in these files (file names in the local encoding); null when
// the model cannot be loaded.
using MakeDecoder = Decoder *(*)(const QByteArray &acousticModel, const QByteArray &languageModel,
                                 const QByteArray &dictionary);
inline constexpr const char *makeDecoderSymbol = "qrvn_speech_make_decoder";
}
