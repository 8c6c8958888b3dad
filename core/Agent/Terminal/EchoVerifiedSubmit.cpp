/*
 * Runs one text through a small state machine driven by timed polls of the screen. start() records
 * how the box looked beforehand and clears any leftover text, then type() sends the bytes and
 * poll() moves the phase from typing to entered to confirming. A text that fails to show or
 * vanishes goes through clearAndRetype(), which passes by the clearing phase back to type() until
 * the attempts run out. Each path ends in finish(), which reports the outcome once. All state sits
 * in Private and is touched by one step at a time, and scheduled steps hold a shared pointer, so
 * the object must be owned by one.
 */
#include "Agent/Terminal/EchoVerifiedSubmit.h"

#include "Agent/Terminal/InputBoxEcho.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
// The squeezed placeholders agents draw instead of a long paste: Claude Code's "[Pasted
// text #1 +40 lines]" and Codex's "[Pasted Content 5000 chars]".
const QStringList kPastedMarkers{QStringLiteral("[Pastedtext#"), QStringLiteral("[PastedContent")};

// Expects squeezed text: the markers are spelled without blanks, so on a raw screen row they would
// not match.
int pastedMarkers(const QString &squeezed)
{
    int count = 0;
    for (const QString &marker : kPastedMarkers)
        count += InputBoxEcho::occurrences(marker, squeezed);
    return count;
}

// The clearing phase covers the pause between sending the kill keys and the next step; poll() does
// nothing during it, and the scheduled step checks for it before going on.
enum class Phase { idle, typing, clearing, entered, confirming, finished };
}

struct EchoVerifiedSubmit::Private
{
    QString text;
    qsizetype textBytes = 0;
    InputBoxEcho::Needle needle;
    IO io;
    Clock clock;
    Timing timing;
    Trace trace;
    Completion completion;

    Phase phase = Phase::idle;
    // typing: attempt, typedAt, seenAt; clearing: attempt; entered: presses, at, before;
    // confirming: at (box emptied), before.
    int attempt = 0;
    double typedAt = 0;
    // Empty until a poll first finds the text in this attempt. That tells a text that never showed
    // from one that showed and then vanished.
    std::optional<double> seenAt;
    int presses = 0;
    // Start of the current wait: the Enter press while entered, moved forward as long as sent
    // bytes still drain, then the moment the box emptied.
    double at = 0;
    // The count in the history just before the first Enter. A higher count later means the message
    // has arrived there, even if the same text was sent before.
    int before = 0;
    // The unsent bytes at the last poll since typing or Enter; -1 before the first.
    qsizetype lastUnsent = -1;

    // The box and history before this text was typed. Stays empty when no box could be read, until
    // a poll finds one that does not hold the text.
    std::optional<InputBoxEcho::Snapshot> baseline;
    bool everSawBox = false;
    bool busyAtStart = false;
    bool everSeen = false;
    bool boxChanged = false;

    std::optional<InputBoxEcho::Snapshot> read(const QString &screen) const
    {
        return io.snapshot ? io.snapshot(screen) : InputBoxEcho::snapshot(screen);
    }
    // Takes the larger count, not the sum: a text of up to 24 characters has the same head and
    // tail and would count twice. For a long one, it is enough that either end is visible.
    int boxCount(const InputBoxEcho::Snapshot &s) const
    {
        return std::max(InputBoxEcho::occurrences(needle.head, s.box), InputBoxEcho::occurrences(needle.tail, s.box));
    }
    int historyCount(const InputBoxEcho::Snapshot &s) const
    {
        // The tail counts too: a long message scrolls its head off the top of the screen.
        return std::max(InputBoxEcho::occurrences(needle.head, s.history),
                        InputBoxEcho::occurrences(needle.tail, s.history))
            + pastedMarkers(s.history);
    }
    // An agent builds its message from the whole paste when Enter comes: a megabyte keeps
    // a loaded one busy for seconds before the box empties, and that is no lost Enter.
    double enterWait() const
    {
        // Grows by one enterTimeout for each 64 KiB: with the standard 1.0 s, a 1 MiB text gets 1
        // + 16 = 17 s, while a short one stays near 1 s.
        return timing.enterTimeout * (1.0 + double(textBytes) / double(64 * 1024));
    }
    bool inBox(const InputBoxEcho::Snapshot &s) const
    {
        // The box may already have held the same words or a paste placeholder before typing, so
        // only an increase counts. Without a baseline, one occurrence is enough.
        if (baseline) {
            return boxCount(s) > boxCount(*baseline) || pastedMarkers(s.box) > pastedMarkers(baseline->box);
        }
        return boxCount(s) > 0 || pastedMarkers(s.box) > 0;
    }
};

QString EchoVerifiedSubmit::outcomeRawValue(Outcome outcome)
{
    switch (outcome) {
    case Outcome::confirmed: return QStringLiteral("confirmed");
    case Outcome::unconfirmed: return QStringLiteral("unconfirmed");
    case Outcome::blind: return QStringLiteral("blind");
    case Outcome::failed: return QStringLiteral("failed");
    case Outcome::aborted: return QStringLiteral("aborted");
    }
    return {};
}

std::optional<EchoVerifiedSubmit::Outcome> EchoVerifiedSubmit::outcomeFromRawValue(const QString &raw)
{
    // Goes through outcomeRawValue() so each name is spelled in one place. A new outcome has to be
    // added to this list too, or its name will not be read back.
    for (Outcome o : {Outcome::confirmed, Outcome::unconfirmed, Outcome::blind, Outcome::failed, Outcome::aborted}) {
        if (outcomeRawValue(o) == raw)
            return o;
    }
    return std::nullopt;
}

EchoVerifiedSubmit::Clock EchoVerifiedSubmit::Clock::main()
{
    Clock clock;
    // A steady clock, so that changing the system time neither cuts a wait short nor stretches it.
    clock.now = [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
    clock.schedule = [](double delay, std::function<void()> action) {
        // Rounds up to whole milliseconds so that a fraction never makes the step come early:
        // 0.0505 s becomes 51 ms. The application object as context makes the action run in its
        // thread.
        QTimer::singleShot(std::chrono::milliseconds(qint64(std::ceil(delay * 1000.0))), QCoreApplication::instance(),
                           std::move(action));
    };
    return clock;
}

bool EchoVerifiedSubmit::isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029;
}

std::optional<QByteArray> EchoVerifiedSubmit::typingBytes(const QString &text, bool bracketedPaste)
{
    bool multiLine = false;
    for (QChar c : text) {
        if (isLineBreak(c)) {
            multiLine = true;
            break;
        }
    }
    // Outside a bracketed paste, a line break could act as a key press and send the text in
    // pieces, so such a text is refused and type() reports the failure.
    if (multiLine && !bracketedPaste)
        return std::nullopt;
    const QByteArray body = text.toUtf8();
    if (bracketedPaste && pastesWhole(text))
        return QByteArrayLiteral("\x1b[200~") + body + QByteArrayLiteral("\x1b[201~");
    return body;
}

bool EchoVerifiedSubmit::pastesWhole(const QString &text)
{
    // Measured in UTF-8 bytes, not characters: 100 characters of three bytes each make 300 and are
    // pasted whole, while exactly 256 bytes are still typed raw.
    return text.contains(QLatin1Char('\n')) || text.toUtf8().size() > longTextBytes;
}

QByteArray EchoVerifiedSubmit::clearBytes(const QString &text)
{
    int lines = 1;
    for (QChar c : text) {
        if (isLineBreak(c))
            ++lines;
    }
    // Ctrl-E, then Ctrl-U twice for each line plus two spare: a text with two line breaks has 3
    // lines and gets 8. CR LF counts as two breaks, which only adds more kill keys.
    return QByteArray(1, '\x05') + QByteArray(2 * lines + 2, '\x15');
}

std::shared_ptr<EchoVerifiedSubmit> EchoVerifiedSubmit::create(const QString &text, IO io, Clock clock, Timing timing,
                                                               Trace trace, Completion completion)
{
    // A text of blanks alone leaves no probe to look for on the screen. The caller then gets null
    // and the completion is never called.
    const auto needle = InputBoxEcho::Needle::make(text);
    if (!needle)
        return nullptr;
    auto d = std::make_unique<Private>();
    d->text = text;
    d->textBytes = text.toUtf8().size();
    d->needle = *needle;
    d->io = std::move(io);
    d->clock = std::move(clock);
    d->timing = timing;
    d->trace = std::move(trace);
    d->completion = std::move(completion);
    return std::shared_ptr<EchoVerifiedSubmit>(new EchoVerifiedSubmit(std::move(d)));
}

EchoVerifiedSubmit::EchoVerifiedSubmit(std::unique_ptr<Private> d)
    : d(std::move(d))
{
}

EchoVerifiedSubmit::~EchoVerifiedSubmit() = default;

bool EchoVerifiedSubmit::expired(double since, double limit) const
{
    // The small tolerance absorbs floating-point error: an elapsed 0.1499999999 s still meets a
    // limit of 0.15 instead of costing one more poll.
    return d->clock.now() - since >= limit - 1e-9;
}

void EchoVerifiedSubmit::start()
{
    if (d->phase != Phase::idle)
        return;
    const auto screen = d->io.screen();
    if (!screen) {
        finish(Outcome::aborted, QStringLiteral("aborted"), QStringLiteral("no terminal"));
        return;
    }
    // Both readings must come before anything is sent. Taken later, the baseline could already
    // hold the text, and a busy agent could be busy with this very message.
    d->baseline = d->read(*screen);
    d->busyAtStart = d->io.agentBusy();
    d->everSawBox = d->baseline.has_value();
    if (d->io.residue && !d->io.residue->isEmpty()) {
        clearResidue(*d->io.residue, 1);
        return;
    }
    type(1);
}

// The text the previous submit gave up on may still stand in the box: typed after it,
// this text would go out fused to it. It is cleared and looked for again; a box that
// keeps it fails this text too.
void EchoVerifiedSubmit::clearResidue(const QString &residue, int round)
{
    const auto needle = InputBoxEcho::Needle::make(residue);
    const auto screen = d->io.screen();
    if (!screen) {
        finish(Outcome::aborted, QStringLiteral("aborted"), QStringLiteral("no terminal"));
        return;
    }
    const auto s = d->read(*screen);
    // A residue that squeezes to nothing, or a screen without a readable box, counts as gone, and
    // typing goes ahead.
    const bool stands = needle && s
                        && (InputBoxEcho::occurrences(needle->head, s->box) > 0
                            || InputBoxEcho::occurrences(needle->tail, s->box) > 0);
    if (!stands) {
        d->io.residue->clear();
        if (round > 1 && d->trace)
            d->trace(QStringLiteral("cleared"), QStringLiteral("residue"));
        // The baseline from start() still held the residue, so it is replaced by the box as it
        // looks now.
        d->baseline = s;
        type(1);
        return;
    }
    // With the standard 3 attempts the kill keys go out in rounds 1 to 3, and the check in round 4
    // gives up. The residue stays recorded, so the next submit tries again.
    if (round > d->timing.maxAttempts) {
        finish(Outcome::failed, QStringLiteral("gaveup"), QStringLiteral("box-not-cleared"));
        return;
    }
    d->io.send(clearBytes(residue));
    d->phase = Phase::clearing;
    auto self = shared_from_this();
    // The residue is captured as a copy, since the shared string may change before the step runs.
    d->clock.schedule(d->timing.clearBeat, [self, residue, round] {
        if (self->d->phase == Phase::clearing)
            self->clearResidue(residue, round + 1);
    });
}

void EchoVerifiedSubmit::giveUpClearing(const QString &why)
{
    // The typed text is removed, not submitted; the next submit checks that it is gone.
    d->io.send(clearBytes(d->text));
    // Recorded without waiting to see whether the keys worked. If they did, the next submit's
    // clearResidue() finds nothing, empties the record and types at once.
    if (d->io.residue)
        *d->io.residue = d->text;
    finish(Outcome::failed, QStringLiteral("gaveup"), why);
}

void EchoVerifiedSubmit::type(int attempt)
{
    const auto bytes = typingBytes(d->text, d->io.bracketedPaste());
    if (!bytes) {
        finish(Outcome::failed, QStringLiteral("gaveup"), QStringLiteral("multi-line text with bracketed paste off"));
        return;
    }
    d->io.send(*bytes);
    if (d->trace) {
        d->trace(attempt == 1 ? QStringLiteral("typed") : QStringLiteral("retyped"),
                 QStringLiteral("attempt=%1 bytes=%2").arg(attempt).arg(bytes->size()));
    }
    d->phase = Phase::typing;
    d->attempt = attempt;
    d->typedAt = d->clock.now();
    // Everything belonging to one attempt starts afresh here, while everSeen and boxChanged carry
    // over, as they describe the whole submit. With -1, the first poll takes any unsent bytes as
    // progress.
    d->lastUnsent = -1;
    d->seenAt.reset();
    schedulePoll();
}

void EchoVerifiedSubmit::schedulePoll()
{
    // The scheduled step keeps the instance alive until it has run.
    auto self = shared_from_this();
    d->clock.schedule(d->timing.poll, [self] { self->poll(); });
}

void EchoVerifiedSubmit::poll()
{
    if (d->phase == Phase::finished || d->phase == Phase::idle || d->phase == Phase::clearing)
        return;
    const auto screen = d->io.screen();
    if (!screen) {
        finish(Outcome::aborted, QStringLiteral("aborted"), QStringLiteral("terminal gone"));
        return;
    }
    // Nothing can show of bytes the agent has not read: while it is still reading them the
    // wait has not begun. An agent that stopped reading gets the usual wait, and fails.
    if (d->io.unsentBytes) {
        const qsizetype unsent = d->io.unsentBytes();
        // Only a shrinking count restarts the wait. For readings of 5000, 3000 and 3000, the first
        // two restart it and the third lets it run.
        if (unsent > 0 && (d->lastUnsent < 0 || unsent < d->lastUnsent)) {
            if (d->phase == Phase::typing)
                d->typedAt = d->clock.now();
            else if (d->phase == Phase::entered)
                d->at = d->clock.now();
        }
        d->lastUnsent = unsent;
    }
    const auto s = d->read(*screen);
    if (s) {
        d->everSawBox = true;
        // Only a box without the text may serve as a late baseline; otherwise the text would be
        // compared with itself and never count as typed.
        if (!d->baseline && !d->inBox(*s))
            d->baseline = s;
    }
    switch (d->phase) {
    case Phase::typing: {
        if (s && d->baseline && s->box != d->baseline->box)
            d->boxChanged = true;
        if (s && d->inBox(*s)) {
            d->everSeen = true;
            if (!d->seenAt) {
                if (d->trace)
                    d->trace(QStringLiteral("seen"), QStringLiteral("attempt=%1").arg(d->attempt));
                // The first sighting only starts the settle time. Enter follows at a later poll
                // that still finds the text once that time is over, so a brief flash in the box is
                // not enough.
                d->seenAt = d->clock.now();
            } else if (expired(*d->seenAt, d->timing.settle)) {
                // The history is counted before Enter goes out, so that whatever appears there
                // afterwards stands out.
                pressEnter(1, d->historyCount(*s));
                return;
            }
            schedulePoll();
            return;
        }
        // Text that was seen and is now gone will not be helped by waiting, so the rest of the
        // appear time is skipped.
        if (d->seenAt) {
            if (d->trace)
                d->trace(QStringLiteral("vanished"), QStringLiteral("attempt=%1").arg(d->attempt));
            clearAndRetype(d->attempt, QStringLiteral("vanished"));
        } else if (!expired(d->typedAt, d->timing.appear)) {
            schedulePoll();
        } else {
            clearAndRetype(d->attempt, s ? QStringLiteral("not-seen") : QStringLiteral("no-box"));
        }
        return;
    }
    case Phase::entered: {
        if (s && d->inBox(*s)) {
            // The history is checked before the timeout. Otherwise a command that was taken but is
            // still drawn in the box would get a second Enter or be reported as failed.
            if (d->historyCount(*s) > d->before) {
                // Taken, yet still drawn in the box: a refused command stays there (Codex
                // answers it in the conversation). The next submit makes sure it is gone.
                if (d->io.residue)
                    *d->io.residue = d->text;
                finish(Outcome::confirmed, QStringLiteral("confirmed"), QStringLiteral("history+box"));
            } else if (!expired(d->at, d->enterWait())) {
                schedulePoll();
            } else if (d->presses == 1) {
                // Passes on the count from before the first press, so a message that reached the
                // history late from that press still counts as new.
                pressEnter(2, d->before);
            } else {
                giveUpClearing(QStringLiteral("still-in-box"));
            }
            return;
        }
        // A screen with no readable box also counts as the text having left. The phase only moves
        // forward: if the text is drawn in the box again later, no further Enter is sent.
        d->phase = Phase::confirming;
        d->at = d->clock.now();
        confirm(s);
        return;
    }
    case Phase::confirming:
        confirm(s);
        return;
    default:
        return;
    }
}

bool EchoVerifiedSubmit::everSeen() const
{
    return d->everSeen;
}

bool EchoVerifiedSubmit::boxChanged() const
{
    return d->boxChanged;
}

void EchoVerifiedSubmit::pressEnter(int presses, int before)
{
    d->io.send(QByteArrayLiteral("\r"));
    if (d->trace) {
        d->trace(presses == 1 ? QStringLiteral("submitted") : QStringLiteral("resubmitted"),
                 QStringLiteral("press=%1").arg(presses));
    }
    d->phase = Phase::entered;
    d->presses = presses;
    d->at = d->clock.now();
    d->lastUnsent = -1;
    d->before = before;
    schedulePoll();
}

void EchoVerifiedSubmit::clearAndRetype(int attempt, const QString &why)
{
    // With 3 attempts, the first and second are followed by a retype and the third ends the
    // submit.
    if (attempt < d->timing.maxAttempts) {
        d->io.send(clearBytes(d->text));
        if (d->trace)
            d->trace(QStringLiteral("cleared"), QStringLiteral("attempt=%1 why=%2").arg(attempt).arg(why));
        d->phase = Phase::clearing;
        d->attempt = attempt;
        auto self = shared_from_this();
        d->clock.schedule(d->timing.clearBeat, [self, attempt] {
            // Skips the step if the submit has moved on during the pause, so that the text is not
            // typed twice.
            if (self->d->phase != Phase::clearing || self->d->attempt != attempt)
                return;
            if (!self->d->io.screen()) {
                self->finish(Outcome::aborted, QStringLiteral("aborted"), QStringLiteral("terminal gone"));
                return;
            }
            self->type(attempt + 1);
        });
        return;
    }
    // If a box was ever readable, the missing text is a real failure and is removed. If none was,
    // the screen proves nothing either way, so Enter is pressed and the outcome is blind.
    if (d->everSawBox) {
        giveUpClearing(why);
    } else {
        d->io.send(QByteArrayLiteral("\r"));
        finish(Outcome::blind, QStringLiteral("blind"), why);
    }
}

void EchoVerifiedSubmit::confirm(const std::optional<InputBoxEcho::Snapshot> &s)
{
    // The strongest sign comes first. Turning busy counts only if the agent was idle at the start,
    // as otherwise it may still be working on something earlier. With neither sign inside the
    // window, the outcome is unconfirmed rather than failed, since the box did empty.
    if (s && d->historyCount(*s) > d->before) {
        finish(Outcome::confirmed, QStringLiteral("confirmed"), QStringLiteral("history"));
    } else if (!d->busyAtStart && d->io.agentBusy()) {
        finish(Outcome::confirmed, QStringLiteral("confirmed"), QStringLiteral("busy"));
    } else if (expired(d->at, d->timing.confirmWindow)) {
        finish(Outcome::unconfirmed, QStringLiteral("unconfirmed"), QStringLiteral("box-emptied"));
    } else {
        schedulePoll();
    }
}

void EchoVerifiedSubmit::finish(Outcome outcome, const QString &event, const QString &detail)
{
    if (d->phase == Phase::finished)
        return;
    // Set before the callbacks run, so that a call coming back in from one of them cannot report a
    // second outcome.
    d->phase = Phase::finished;
    if (d->trace)
        d->trace(event, detail);
    if (d->completion) {
        // The caller usually drops its reference in here; keep this alive to the end.
        auto keep = weak_from_this().lock();
        // Moved out of the object so that whatever the callback captured is released when this
        // call ends, even if someone still holds the instance.
        auto completion = std::move(d->completion);
        completion(outcome);
    }
}
