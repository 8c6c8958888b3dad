#include "Agent/Terminal/EchoVerifiedSubmit.h"
#include "TestRegistry.h"

#include <QtTest>

#include <map>

namespace TestFile_EchoVerifiedSubmitTest {
namespace {
const QString kRule = QString(40, QChar(0x2500));

// The keys that clear the box: to the end of the line, then kill to its start.
bool isClear(const QByteArray &bytes)
{
    return bytes.startsWith("\x05\x15");
}

// A scripted agent screen and a clock that only moves when the test runs its timers.
struct Rig
{
    double t = 0;
    std::multimap<double, std::function<void()>> timers;
    std::optional<QString> screen = QString("history\n" + kRule + "\n> \n" + kRule + "\nhint");
    QList<QByteArray> sent;
    bool bracketed = true;
    bool busy = false;
    // Bytes written that the agent has not read yet.
    qsizetype unsent = 0;
    QStringList trace;
    std::optional<EchoVerifiedSubmit::Outcome> outcome;
    int completions = 0;
    // Called after every byte write: how the agent answers.
    std::function<void(const QByteArray &)> agent;
    // Shared by the rig's submits, as one session's are.
    std::shared_ptr<QString> residue = std::make_shared<QString>();

    static QString box(const QString &history, const QString &inBox)
    {
        return history + "\n" + kRule + "\n> " + inBox + "\n" + kRule + "\nstatus";
    }

    std::shared_ptr<EchoVerifiedSubmit> make(
        const QString &text,
        std::function<std::optional<InputBoxEcho::Snapshot>(const QString &)> snapshot = {})
    {
        EchoVerifiedSubmit::IO io;
        io.snapshot = std::move(snapshot);
        io.screen = [this] { return screen; };
        io.send = [this](const QByteArray &b) {
            sent << b;
            if (agent)
                agent(b);
        };
        io.bracketedPaste = [this] { return bracketed; };
        io.agentBusy = [this] { return busy; };
        io.residue = residue;
        io.unsentBytes = [this] { return unsent; };
        EchoVerifiedSubmit::Clock clock;
        clock.now = [this] { return t; };
        clock.schedule = [this](double d, std::function<void()> f) { timers.emplace(t + d, std::move(f)); };
        return EchoVerifiedSubmit::create(
            text, io, clock, EchoVerifiedSubmit::Timing::standard(),
            [this](const QString &e, const QString &d) { trace << e + " " + d; },
            [this](EchoVerifiedSubmit::Outcome o) {
                outcome = o;
                ++completions;
            });
    }
    // Runs timers until none is left or the limit passes.
    void run(double limit = 60)
    {
        while (!timers.empty() && timers.begin()->first <= limit) {
            auto it = timers.begin();
            t = it->first;
            auto f = std::move(it->second);
            timers.erase(it);
            f();
        }
    }
};
}

class EchoVerifiedSubmitTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textFunctions()
    {
        QCOMPARE(EchoVerifiedSubmit::typingBytes("a\nb", true), std::optional<QByteArray>("\x1b[200~a\nb\x1b[201~"));
        QCOMPARE(EchoVerifiedSubmit::typingBytes("a\nb", false), std::nullopt);
        QCOMPARE(EchoVerifiedSubmit::typingBytes(QString("a\u2028b"), false), std::nullopt);
        QCOMPARE(EchoVerifiedSubmit::typingBytes(QString("a\u2028b"), true), std::optional<QByteArray>("a\xe2\x80\xa8" "b"));
        QCOMPARE(EchoVerifiedSubmit::typingBytes("plain", false), std::optional<QByteArray>("plain"));
        // A long line goes as one paste where the program has the mode on.
        const QString longLine(300, QLatin1Char('x'));
        QCOMPARE(EchoVerifiedSubmit::typingBytes(longLine, true),
                 std::optional<QByteArray>("\x1b[200~" + longLine.toUtf8() + "\x1b[201~"));
        QCOMPARE(EchoVerifiedSubmit::typingBytes(longLine, false), std::optional<QByteArray>(longLine.toUtf8()));
        QCOMPARE(EchoVerifiedSubmit::clearBytes("one"), "\x05" + QByteArray(4, '\x15'));
        QCOMPARE(EchoVerifiedSubmit::clearBytes("a\nb\rc"), "\x05" + QByteArray(8, '\x15'));
        QVERIFY(!EchoVerifiedSubmit::create(" \n\t ", {}, {}, {}, {}, {}));
        QCOMPARE(EchoVerifiedSubmit::outcomeFromRawValue("blind"), std::optional(EchoVerifiedSubmit::Outcome::blind));
        QCOMPARE(EchoVerifiedSubmit::outcomeFromRawValue("Blind"), std::nullopt);
    }

    void confirmedThroughHistory()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (b == "\r")
                rig.screen = Rig::box("history\n> fix the login bug", "");
            else if (!isClear(b))
                rig.screen = Rig::box("history", QString::fromUtf8(b));
        };
        auto submit = rig.make("fix the login bug");
        submit->start();
        submit->start(); // second start does nothing
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
        QCOMPARE(rig.completions, 1);
        QCOMPARE(rig.sent, (QList<QByteArray>{"fix the login bug", "\r"}));
        QCOMPARE(rig.trace.last(), QString("confirmed history"));
        QVERIFY(rig.trace.contains("seen attempt=1"));
    }

    // A long paste drains into the terminal only as fast as a loaded agent reads it. The
    // waits count from when the agent has it all: a paste still being read is neither
    // cleared and typed again, nor its Enter pressed twice.
    void waitsCountFromWhenTheAgentHasReadIt_data()
    {
        QTest::addColumn<bool>("headShowsEarly");
        QTest::newRow("nothing shows until the paste is read") << false;
        QTest::newRow("its head shows while its Enter waits behind the rest") << true;
    }
    void waitsCountFromWhenTheAgentHasReadIt()
    {
        QFETCH(bool, headShowsEarly);
        const QString text = QStringLiteral("the head of a long log ") + QString(3000, QLatin1Char('x'))
                             + QStringLiteral(" and its tail");
        const double readAt = 6;
        Rig rig;
        // The agent reads nothing before readAt, then all that waited, then each byte as
        // it comes; it draws what it has read.
        bool read = false;
        bool entered = false;
        const auto draw = [&] {
            rig.screen = entered ? Rig::box("history\n> " + text, "") : Rig::box("history", text);
        };
        rig.agent = [&](const QByteArray &b) {
            if (isClear(b))
                return;
            entered = entered || b == "\r";
            if (read) {
                draw();
                return;
            }
            rig.unsent += b.size();
            if (headShowsEarly)
                rig.screen = Rig::box("history", QStringLiteral("the head of a long log xxxx"));
        };
        // Read a little at a time, as a loaded agent does.
        for (double at = 0.3; at < readAt; at += 0.3)
            rig.timers.emplace(at, [&] { rig.unsent = std::max<qsizetype>(1, rig.unsent - 100); });
        rig.timers.emplace(readAt, [&] {
            read = true;
            rig.unsent = 0;
            draw();
        });
        auto submit = rig.make(text);
        submit->start();
        rig.run();
        QVERIFY2(rig.outcome == EchoVerifiedSubmit::Outcome::confirmed, qPrintable(rig.trace.join(", ")));
        QCOMPARE(rig.sent.size(), 2);
        QCOMPARE(rig.sent.last(), QByteArray("\r"));
        QVERIFY2(rig.t >= readAt, qPrintable(rig.trace.join(", ")));
    }

    // Enter on a megabyte's paste keeps a loaded agent busy for seconds before its box
    // empties. That Enter is not lost: pressed again, or the text cleared and reported as
    // not delivered, the sender would send it a second time.
    void aLongPasteHasTimeToLeaveTheBox()
    {
        QString text;
        while (text.size() < 1000000)
            text += QStringLiteral("line of a long log\n");
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (b == "\r") {
                rig.timers.emplace(rig.t + 5, [&] { rig.screen = Rig::box("history\n[Pasted Content 1000000 chars]", ""); });
            } else if (!isClear(b)) {
                rig.screen = Rig::box("history", QStringLiteral("[Pasted Content 1000000 chars]"));
            }
        };
        auto submit = rig.make(text);
        submit->start();
        rig.run();
        QVERIFY2(rig.outcome == EchoVerifiedSubmit::Outcome::confirmed, qPrintable(rig.trace.join(", ")));
        QCOMPARE(rig.sent.count("\r"), 1);
    }

    // A program that stopped reading its input holds the submit no longer than one that
    // never showed the text: the sender hears of the failure.
    void aProgramThatStoppedReadingStillFails()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) { rig.unsent += b.size(); };
        auto submit = rig.make(QStringLiteral("anyone there?"));
        submit->start();
        rig.run(600);
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
        QVERIFY2(rig.t < 30, qPrintable(QString::number(rig.t)));
    }

    // The agent draws the text in its own composed form, on an input line of its own
    // instead of a box of rules; once the line empties and the message shows above it,
    // the submit is confirmed.
    void confirmedOnAnInputLineInComposedForm()
    {
        Rig rig;
        const QString marker = QStringLiteral("\u203A");
        rig.screen = QString("banner\n\n" + marker + " Ask Codex to do anything\n\n  status");
        rig.agent = [&](const QByteArray &b) {
            const QString drawn = QString::fromUtf8(b).normalized(QString::NormalizationForm_C);
            if (b == "\r")
                rig.screen = QString("banner\n" + marker + " caf\u00e9 \U0001F44D\U0001F3FD\n\n" + marker + " \n\n  status");
            else if (!isClear(b))
                rig.screen = QString("banner\n\n" + marker + " " + drawn + "\n\n  status");
        };
        auto submit = rig.make(QString("cafe\u0301 \U0001F44D\U0001F3FD"), [marker](const QString &screen) {
            return InputBoxEcho::lineSnapshot(screen, marker);
        });
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
        QCOMPARE(rig.trace.last(), QString("confirmed history"));
        QVERIFY(submit->everSeen());
    }

    // The box shows something after typing, but never the text as typed: the failure
    // says the box changed, not that nothing arrived.
    void drawnButNeverMatchedIsToldApart()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (!isClear(b))
                rig.screen = Rig::box("history", "?? garbled ??");
            else
                rig.screen = Rig::box("history", "");
        };
        auto submit = rig.make("text the agent mangles");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
        QVERIFY(!submit->everSeen());
        QVERIFY(submit->boxChanged());
    }

    void confirmedByTurningBusy()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (b == "\r") {
                rig.screen = Rig::box("history", "");
                rig.busy = true;
            } else {
                rig.screen = Rig::box("history", QString::fromUtf8(b));
            }
        };
        auto submit = rig.make("go");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
        QCOMPARE(rig.trace.last(), QString("confirmed busy"));
    }

    // Busy from the start proves nothing: the box empties, nothing else: unconfirmed.
    void unconfirmedWhenBusyAllAlong()
    {
        Rig rig;
        rig.busy = true;
        rig.agent = [&](const QByteArray &b) {
            rig.screen = Rig::box("history", b == "\r" ? QString() : QString::fromUtf8(b));
        };
        auto submit = rig.make("go");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::unconfirmed));
        QCOMPARE(rig.trace.last(), QString("unconfirmed box-emptied"));
    }

    // The same text already in the box is the baseline, not the echo.
    void baselineIsNotTheEcho()
    {
        Rig rig;
        rig.screen = Rig::box("history", "go");
        auto submit = rig.make("go");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
        QCOMPARE(rig.trace.filter("retyped").size(), 2);
        QCOMPARE(rig.sent.last(), EchoVerifiedSubmit::clearBytes("go"));
        QCOMPARE(rig.trace.last(), QString("gaveup not-seen"));
    }

    void blindWhenNoBoxEverShows()
    {
        Rig rig;
        rig.screen = QString("$ ");
        auto submit = rig.make("hello");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::blind));
        QCOMPARE(rig.sent.last(), QByteArray("\r"));
        QCOMPARE(rig.trace.last(), QString("blind no-box"));
        // Typed three times, about 2 s apart plus the clearing beats.
        QVERIFY(rig.t >= 6.0 && rig.t < 6.5);
    }

    void vanishedThenRetypedThenConfirmed()
    {
        Rig rig;
        int typed = 0;
        rig.agent = [&](const QByteArray &b) {
            if (isClear(b)) {
                rig.screen = Rig::box("history", "");
            } else if (b == "\r") {
                rig.screen = Rig::box("history\nhello", "");
            } else {
                ++typed;
                rig.screen = Rig::box("history", QString::fromUtf8(b));
            }
        };
        auto submit = rig.make("hello");
        submit->start();
        // One poll sees the echo; then the agent loses it before it settled.
        rig.run(0.05);
        rig.screen = Rig::box("history", "");
        rig.run();
        QCOMPARE(typed, 2);
        QVERIFY(rig.trace.contains("vanished attempt=1"));
        QVERIFY(rig.trace.contains("cleared attempt=1 why=vanished"));
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
    }

    void stillInBoxAfterTwoEntersFails()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (!isClear(b) && b != "\r")
                rig.screen = Rig::box("history", QString::fromUtf8(b));
        };
        auto submit = rig.make("stuck");
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
        QCOMPARE(rig.sent.count("\r"), 2);
        QCOMPARE(rig.trace.last(), QString("gaveup still-in-box"));
        QVERIFY(rig.trace.contains("resubmitted press=2"));
    }

    // A box that refuses a slash command keeps it with the cursor at its start, where
    // the kill-to-start keys remove nothing: the next text must still go out alone, or
    // not at all when the box cannot be cleared.
    void refusedTextLeftInTheBox_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("clearable");
        QTest::newRow("refused, cleared from its end") << false << true;
        QTest::newRow("refused, box keeps it") << false << false;
        // Codex answers the command in the conversation, so its submit counts as taken.
        QTest::newRow("answered, cleared from its end") << true << true;
        QTest::newRow("answered, box keeps it") << true << false;
    }
    void refusedTextLeftInTheBox()
    {
        QFETCH(bool, answered);
        QFETCH(bool, clearable);
        Rig rig;
        QString box;
        qsizetype cursor = 0;
        QStringList submitted;
        const auto draw = [&] { rig.screen = Rig::box(submitted.join(QLatin1Char('\n')), box); };
        rig.agent = [&](const QByteArray &bytes) {
            if (bytes == "\r") {
                if (box.startsWith(QLatin1Char('/'))) {
                    cursor = 0; // refused: kept, the cursor back at its start
                    if (answered && !submitted.contains("Unrecognized command " + box))
                        submitted << "Unrecognized command " + box;
                } else if (!box.isEmpty()) {
                    submitted << box;
                    box.clear();
                    cursor = 0;
                }
            } else if (bytes.startsWith('\x05') || bytes.startsWith('\x15')) {
                for (const char key : bytes) {
                    if (!clearable)
                        break;
                    if (key == '\x05')
                        cursor = box.size();
                    else if (key == '\x15') {
                        box.remove(0, cursor);
                        cursor = 0;
                    }
                }
            } else {
                box.insert(cursor, QString::fromUtf8(bytes));
                cursor += QString::fromUtf8(bytes).size();
            }
            draw();
        };
        draw();

        auto refused = rig.make("/e2e-not-a-command");
        refused->start();
        rig.run();
        QCOMPARE(rig.outcome, answered ? std::optional(EchoVerifiedSubmit::Outcome::confirmed)
                                       : std::optional(EchoVerifiedSubmit::Outcome::failed));
        if (!answered)
            QCOMPARE(box.isEmpty(), clearable);
        submitted.removeIf([](const QString &line) { return line.startsWith("Unrecognized"); });
        draw();

        rig.outcome.reset();
        rig.trace.clear();
        const qsizetype enters = rig.sent.count("\r");
        auto next = rig.make("NEXT plain text");
        next->start();
        rig.run();
        if (clearable) {
            QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
            QCOMPARE(submitted, QStringList{"NEXT plain text"});
            QVERIFY(rig.residue->isEmpty());
        } else {
            // Nothing typed after the leftover, and no Enter that would send the two fused.
            QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
            QCOMPARE(rig.trace.last(), QString("gaveup box-not-cleared"));
            QCOMPARE(rig.sent.count("\r"), enters);
            QCOMPARE(box, QString("/e2e-not-a-command"));
            QVERIFY(submitted.isEmpty());
        }
    }

    void historyAndBoxConfirms()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            if (b == "\r")
                rig.screen = Rig::box("history\nstuck", "stuck");
            else
                rig.screen = Rig::box("history", QString::fromUtf8(b));
        };
        auto submit = rig.make("stuck");
        submit->start();
        rig.run();
        QCOMPARE(rig.trace.last(), QString("confirmed history+box"));
    }

    void pastedPlaceholderCounts()
    {
        Rig rig;
        const QString longText = QString("line one\n") + QString(200, 'x');
        rig.agent = [&](const QByteArray &b) {
            if (b == "\r")
                rig.screen = Rig::box("history\n> [Pasted text #1 +2 lines]", "");
            else
                rig.screen = Rig::box("history", "[Pasted text #1 +2 lines]");
        };
        auto submit = rig.make(longText);
        submit->start();
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
        QVERIFY(rig.sent.first().startsWith("\x1b[200~"));
    }

    void multiLineWithoutBracketedPasteFailsAtOnce()
    {
        Rig rig;
        rig.bracketed = false;
        auto submit = rig.make("a\nb");
        submit->start();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::failed));
        QVERIFY(rig.sent.isEmpty());
    }

    void terminalGoneAborts()
    {
        Rig rig;
        rig.screen.reset();
        auto first = rig.make("x");
        first->start();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::aborted));
        QCOMPARE(rig.trace.last(), QString("aborted no terminal"));

        Rig later;
        auto second = later.make("x");
        second->start();
        later.screen.reset();
        later.run();
        QCOMPARE(later.outcome, std::optional(EchoVerifiedSubmit::Outcome::aborted));
        QCOMPARE(later.trace.last(), QString("aborted terminal gone"));
        QCOMPARE(later.completions, 1);
    }

    // The caller drops its reference in the completion; pending timers keep it alive.
    void callerMayReleaseInCompletion()
    {
        Rig rig;
        rig.agent = [&](const QByteArray &b) {
            rig.screen = Rig::box(b == "\r" ? "history\nhi" : "history", b == "\r" ? "" : QString::fromUtf8(b));
        };
        std::shared_ptr<EchoVerifiedSubmit> held = rig.make("hi");
        std::weak_ptr<EchoVerifiedSubmit> weak = held;
        auto *slot = &held;
        EchoVerifiedSubmit::IO unused;
        Q_UNUSED(unused);
        held->start();
        rig.run(0.01);
        slot->reset();
        QVERIFY(!weak.expired()); // a scheduled poll holds it
        rig.run();
        QCOMPARE(rig.outcome, std::optional(EchoVerifiedSubmit::Outcome::confirmed));
        QVERIFY(weak.expired());
    }
};

QRVN_TEST(EchoVerifiedSubmitTest)
} // namespace TestFile_EchoVerifiedSubmitTest

#include "EchoVerifiedSubmitTest.moc"
