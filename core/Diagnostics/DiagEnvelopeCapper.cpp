#include "Diagnostics/DiagEnvelopeCapper.h"

namespace {
bool fits(const DiagEnvelope &envelope, qint64 limit, const DiagEnvelopeCapper::Measure &measure)
{
    return measure(envelope) <= limit;
}

// A copy without the fewest oldest events of this level that make it fit; without all of
// them when even that does not fit. Relies on fewer events never measuring larger.
DiagEnvelope dropOldest(DiagLevel level, const DiagEnvelope &envelope, qint64 limit,
                        const DiagEnvelopeCapper::Measure &measure)
{
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < envelope.events.size(); ++i) {
        if (envelope.events.at(i).level() == level)
            positions << i;
    }
    if (positions.isEmpty())
        return envelope;
    const auto without = [&](qsizetype n) {
        DiagEnvelope copy = envelope;
        copy.events.clear();
        copy.events.reserve(envelope.events.size() - n);
        qsizetype next = 0; // index into positions of the next event to leave out
        for (qsizetype i = 0; i < envelope.events.size(); ++i) {
            if (next < n && positions.at(next) == i) {
                ++next;
                continue;
            }
            copy.events << envelope.events.at(i);
        }
        return copy;
    };
    const qsizetype count = positions.size();
    DiagEnvelope all = without(count);
    if (!fits(all, limit, measure))
        return all;
    qsizetype lo = 1;
    qsizetype hi = count;
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (fits(without(mid), limit, measure))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo == count ? all : without(lo);
}
}

namespace DiagEnvelopeCapper {

DiagEnvelope cap(const DiagEnvelope &envelope, qint64 limit, const Measure &measure)
{
    if (fits(envelope, limit, measure))
        return envelope;
    DiagEnvelope working = envelope;
    working.summary.truncated = true;

    working = dropOldest(DiagLevel::info, working, limit, measure);
    if (fits(working, limit, measure))
        return working;

    for (const qint64 step : attachmentSteps) {
        for (DiagAttachment &attachment : working.attachments)
            attachment.text = DiagAttachments::truncate(attachment.text, step);
        if (fits(working, limit, measure))
            return working;
    }
    working.attachments.clear();
    if (fits(working, limit, measure))
        return working;

    working = dropOldest(DiagLevel::warning, working, limit, measure);
    if (fits(working, limit, measure))
        return working;

    return dropOldest(DiagLevel::error, working, limit, measure);
}

}
