#pragma once
// Cuts an envelope down to a byte budget in a fixed order: the oldest info events, then
// the size of the report excerpts, then the excerpts, then the oldest warnings, last the
// oldest errors, removing as little as it can at each stage. Works on copies; the size of
// an envelope is whatever the given measure says.

#include "Diagnostics/DiagEnvelope.h"

#include <array>
#include <functional>

namespace DiagEnvelopeCapper {
inline constexpr std::array<qint64, 3> attachmentSteps {65536, 16384, 4096};

using Measure = std::function<qint64(const DiagEnvelope &)>;

// The envelope itself when measure(envelope) <= limit, else a reduced copy marked
// truncated whose summary still counts every event of the period. The result may still
// be over the limit when even removing every event does not bring it under.
DiagEnvelope cap(const DiagEnvelope &envelope, qint64 limit, const Measure &measure);
}
