#pragma once
// Types one text into an agent's input box the careful way: type, wait until the text is
// visibly in the box and stays there, press Enter, watch it leave the box and confirm
// that the agent took it (it shows in the conversation, or the agent turns busy). Retypes
// a bounded number of times when the echo does not show; with no recognisable box at all
// it finally submits unverified. One instance handles one text and reports one Outcome.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "Agent/Terminal/InputBoxEcho.h"

class EchoVerifiedSubmit : public std::enable_shared_from_this<EchoVerifiedSubmit>
{
public:
    enum class Outcome { confirmed, unconfirmed, blind, failed, aborted };
    static QString outcomeRawValue(Outcome outcome);
    static std::optional<Outcome> outcomeFromRawValue(const QString &raw);

    struct IO
    {
        std::function<std::optional<QString>()> screen; // none when the terminal is gone
        std::function<void(const QByteArray &)> send;
        std::function<bool()> bracketedPaste;
        std::function<bool()> agentBusy;
        // Reads the box and history from the screen; InputBoxEcho::snapshot when unset.
        std::function<std::optional<InputBoxEcho::Snapshot>(const QString &screen)> snapshot;
        // Shared by the submits of one terminal: a text the last submit left in the box
        // (given up on, or answered while still drawn there), so that the next one makes
        // sure it is gone before typing after it.
        std::shared_ptr<QString> residue;
        // Bytes sent that the terminal has not taken yet. A long paste drains only as fast
        // as the agent reads it; the waits for it to show start once it is all handed over.
        std::function<qsizetype()> unsentBytes;
    };

    struct Clock
    {
        std::function<double()> now; // seconds, monotonic
        std::function<void(double delay, std::function<void()> action)> schedule;
        // The monotonic clock and the main thread's event loop.
        static Clock main();
    };

    struct Timing
    {
        double poll = 0.05;
        double settle = 0.15;
        double appear = 2.0;
        int maxAttempts = 3;
        double clearBeat = 0.1;
        double enterTimeout = 1.0;
        double confirmWindow = 2.0;
        bool operator==(const Timing &) const = default;
        static Timing standard() { return {}; }
    };

    using Trace = std::function<void(const QString &event, const QString &detail)>;
    using Completion = std::function<void(Outcome)>;

    // None when the text is empty after removing every blank and line break.
    static std::shared_ptr<EchoVerifiedSubmit> create(const QString &text, IO io, Clock clock, Timing timing,
                                                      Trace trace, Completion completion);
    ~EchoVerifiedSubmit();

    // Begins the submit; only from idle.
    void start();

    // What the screen showed of the text, for telling a failure apart: the text was seen
    // in the box at some point; the box changed after typing (whether or not it matched).
    bool everSeen() const;
    bool boxChanged() const;

    static std::optional<QByteArray> typingBytes(const QString &text, bool bracketedPaste);
    // Whether a text goes as one bracketed paste when the program asked for the mode: one
    // with a line feed, or a long one. Typed raw, a long text arrives as a burst that
    // agents fold into a paste placeholder of their own, and the Enter after it is lost.
    static bool pastesWhole(const QString &text);
    static constexpr qsizetype longTextBytes = 256;
    // Moves to the end of the line first: a box may keep a refused text with the
    // cursor at its start, where the kill-to-start keys remove nothing.
    static QByteArray clearBytes(const QString &text);
    // True for LF, VT, FF, CR, NEL, LS and PS.
    static bool isLineBreak(QChar c);

private:
    struct Private;
    explicit EchoVerifiedSubmit(std::unique_ptr<Private> d);

    void type(int attempt);
    void clearResidue(const QString &residue, int round);
    void giveUpClearing(const QString &why);
    void schedulePoll();
    void poll();
    void pressEnter(int presses, int before);
    void clearAndRetype(int attempt, const QString &why);
    void confirm(const std::optional<InputBoxEcho::Snapshot> &s);
    void finish(Outcome outcome, const QString &event, const QString &detail);
    bool expired(double since, double limit) const;

    std::unique_ptr<Private> d;
};
