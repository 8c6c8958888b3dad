/*
 * Turns raw terminal output into a session state with a byte parser, a text classifier and two
 * restartable timers. Each feed() filters escape sequences out of the text it keeps and restarts
 * both timers. The short one leads to analyzeScreen(), which classifies the text through read();
 * the long one leads to busyTimedOut(), which ends a busy state after a silence. Apart from
 * reset(), state changes go through update(), which calls the handler only when the state differs.
 * After stop(), output is ignored until reset().
 */
#include "Agent/Terminal/PTYStreamAnalyzer.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {
constexpr char kEsc = 27;
// An escape sequence longer than this is abandoned and what follows counts as text: a
// program may print ESC [ and then anything, and the buffer must not grow with it.
constexpr qsizetype kSequenceLimit = 257;
const QChar kEllipsis(0x2026);
const QChar kMiddleDot(0x00B7);

bool isHorizontalSpace(QChar c)
{
    // A tab is a control character, not a space separator, so it needs its own test; the category
    // also takes in the no-break space.
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isElapsedUnit(char32_t c)
{
    return c == U's' || c == U'm' || c == U'h';
}
}

PTYStreamAnalyzer::Scheduler PTYStreamAnalyzer::mainQueueScheduler()
{
    return [](double seconds, std::function<void()> work) -> Cancel {
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        // The timer has no parent and must delete itself. deleteLater() puts that off until
        // control is back in the event loop, so this lambda and the work it holds outlive the
        // call.
        QObject::connect(timer, &QTimer::timeout, timer, [timer, work = std::move(work)] {
            timer->deleteLater();
            work();
        });
        timer->start(qRound(seconds * 1000.0));
        QPointer<QTimer> guard(timer);
        // The guard turns null once the timer is deleted, which makes a late cancel harmless.
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
}

PTYStreamAnalyzer::PTYStreamAnalyzer(Scheduler scheduler)
    : m_scheduler(std::move(scheduler))
{
}

PTYStreamAnalyzer::~PTYStreamAnalyzer()
{
    if (m_frameTimer)
        m_frameTimer();
    if (m_idleTimer)
        m_idleTimer();
}

void PTYStreamAnalyzer::feed(const QByteArray &bytes)
{
    if (m_stopped)
        return;
    // The parser's state lives in members, so a sequence split between two chunks is still
    // recognised. Bytes above 126 are dropped, so m_recentText holds no ellipsis, middle dot or
    // other non-ASCII character.
    for (const char byte : bytes) {
        if (m_inEscape) {
            parseEscapeByte(byte);
        } else if (byte == kEsc) {
            m_inEscape = true;
            m_escapeBuffer = QByteArray(1, kEsc);
        } else if (byte >= 32 && byte <= 126) {
            m_recentText.append(QLatin1Char(byte));
        } else if (byte == '\n') {
            m_recentText.append(QLatin1Char('\n'));
        }
    }
    if (m_recentText.size() > recentTextLimit)
        m_recentText = m_recentText.right(recentTextLimit);

    // The scheduled work tests this token before it touches the analyser, in case a scheduler runs
    // work after the analyser is destroyed.
    const std::weak_ptr<bool> alive = m_alive;
    // Restarting on every chunk counts the delay from the last one: chunks at 0, 30 and 60 ms give
    // one analysis at about 110 ms.
    if (m_frameTimer)
        m_frameTimer();
    m_frameTimer = m_scheduler(frameDelay, [this, alive] {
        if (alive.lock())
            analyzeScreen();
    });
    if (m_idleTimer)
        m_idleTimer();
    m_idleTimer = m_scheduler(m_idleTimeout, [this, alive] {
        if (alive.lock())
            busyTimedOut();
    });
}

void PTYStreamAnalyzer::parseEscapeByte(char byte)
{
    m_escapeBuffer.append(byte);
    const auto end = [this] {
        m_inEscape = false;
        m_escapeBuffer.clear();
    };
    // The second byte decides the kind: only "[" (CSI) and "]" (OSC) continue, any other byte
    // completes a two-byte sequence such as ESC 7.
    if (m_escapeBuffer.size() == 2) {
        if (byte != '[' && byte != ']')
            end();
        return;
    }
    const unsigned char b = static_cast<unsigned char>(byte);
    if (m_escapeBuffer.at(1) == '[') {
        // A byte in this range is the final byte of a CSI sequence. checkCsi() has to run before
        // end() clears the buffer it reads.
        if (b >= 64 && b <= 126) {
            checkCsi();
            end();
        } else if (m_escapeBuffer.size() >= kSequenceLimit) {
            end();
        }
        return;
    }
    // OSC: BEL or ESC "\" ends it.
    if (b == 7 || (b == '\\' && m_escapeBuffer.at(m_escapeBuffer.size() - 2) == kEsc)
        || m_escapeBuffer.size() >= kSequenceLimit)
        end();
}

void PTYStreamAnalyzer::checkCsi()
{
    if (m_escapeBuffer.size() < 3)
        return;
    // Drops ESC, "[" and the final byte: ESC [ ?1049l is 8 bytes, so 5 are taken from index 2,
    // giving "?1049". Leaving the alternate screen means the full-screen program is gone, hence
    // idle.
    const QByteArray parameters = m_escapeBuffer.mid(2, m_escapeBuffer.size() - 3);
    if (parameters == "?1049" && m_escapeBuffer.back() == 'l')
        update(SessionState::idle);
}

void PTYStreamAnalyzer::analyzeScreen()
{
    m_frameTimer = nullptr;
    const QString text = m_screenProvider ? m_screenProvider() : m_recentText;
    if (m_onScreenRead)
        m_onScreenRead(text);
    const ScreenReading reading = read(text, 15);
    switch (reading.kind) {
    case ScreenReading::Kind::attention:
        // Set before update() so that the handler already sees the right flag. If the state was
        // needsAttention before, the flag can change without a callback.
        m_attentionIsConfirmMenu = reading.flag;
        update(SessionState::needsAttention);
        break;
    case ScreenReading::Kind::working:
        update(reading.flag ? SessionState::thinking : SessionState::generating);
        break;
    case ScreenReading::Kind::inputPrompt:
        update(SessionState::userInput);
        break;
    case ScreenReading::Kind::shellPrompt:
        update(SessionState::idle);
        break;
    case ScreenReading::Kind::unknown:
        // A question that is no longer on screen must have been dealt with, so the state moves on.
        // Other states stay as they are, since an unrecognised screen proves nothing about them.
        if (m_state == SessionState::needsAttention)
            update(SessionState::userInput);
        break;
    }
}

void PTYStreamAnalyzer::busyTimedOut()
{
    m_idleTimer = nullptr;
    // Only the busy states expire; an open question or a prompt may stand for any length of time.
    if (m_state == SessionState::generating || m_state == SessionState::thinking)
        update(SessionState::userInput);
}

void PTYStreamAnalyzer::update(SessionState state)
{
    if (state != SessionState::needsAttention)
        m_attentionIsConfirmMenu = false;
    if (state == m_state)
        return;
    m_state = state;
    if (m_onStateChange)
        m_onStateChange(state);
}

void PTYStreamAnalyzer::stop()
{
    m_stopped = true;
    if (m_frameTimer)
        m_frameTimer();
    if (m_idleTimer)
        m_idleTimer();
    m_frameTimer = nullptr;
    m_idleTimer = nullptr;
}

// An analysis scheduled before the reset still runs and may change the state again; call stop()
// first to cancel it.
void PTYStreamAnalyzer::reset()
{
    m_stopped = false;
    m_state = SessionState::idle;
    m_attentionIsConfirmMenu = false;
    m_inEscape = false;
    m_escapeBuffer.clear();
    m_recentText.clear();
}

QStringList PTYStreamAnalyzer::tailLines(const QString &text, int maxLines)
{
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!std::all_of(line.begin(), line.end(), isHorizontalSpace))
            kept.append(line);
    }
    // With 20 kept lines and a maxLines of 15, mid(5) leaves the last 15. Zero or a negative
    // maxLines leaves none.
    if (kept.size() > maxLines)
        kept = kept.mid(kept.size() - qMax(0, maxLines));
    for (QString &line : kept)
        line = line.toLower();
    return kept;
}

// The order of the tests is the priority: confirm menus, allow/deny questions, running work, the
// selection footer, then prompts. Prompt text often stays visible during work or a question, so it
// must come last. The needles are lower case because tailLines() lower-cases the text.
PTYStreamAnalyzer::ScreenReading PTYStreamAnalyzer::read(const QString &screen, int maxLines)
{
    const QStringList lines = tailLines(screen, maxLines);
    const QString tail = lines.join(QLatin1Char('\n'));
    const auto has = [&tail](const char *needle) { return tail.contains(QLatin1String(needle)); };

    if (has("tab to amend") || has("allow all edits") || has("don't ask again")
        || (has("do you want to") && has("1. yes")))
        return ScreenReading::attention(true);
    if ((has("allow") && has("deny")) || has("[y/n]") || has("(y/n)"))
        return ScreenReading::attention(false);
    // "enter to confirm" closes every selection Claude Code asks of the owner itself: the
    // one-time Bypass Permissions warning (its "No, exit" preselected), the folder trust
    // question. Its "esc to cancel" is no work in progress; a spinner on screen is (a
    // question shown beside running work waits for nothing).
    const QLatin1String selectionFooter("enter to confirm");
    for (const QString &line : lines) {
        if (line.contains(selectionFooter))
            continue;
        if (line.contains(QLatin1String("esc to interrupt")) || line.contains(QLatin1String("esc to cancel"))
            || line.contains(QLatin1String("press up to edit queued messages"))
            || line.contains(QLatin1String("messages to be submitted after")) || isSpinnerLine(line))
            return ScreenReading::working(line.contains(QLatin1String("thinking")));
    }
    if (tail.contains(selectionFooter))
        return ScreenReading::attention(false);
    if (has("/effort") || has("shift+tab to cycle") || has("> "))
        return {ScreenReading::Kind::inputPrompt, false};
    // These need the trailing space, which tailLines() keeps; blank lines below the prompt were
    // already removed.
    if (tail.endsWith(QLatin1String("$ ")) || tail.endsWith(QLatin1String("% "))
        || tail.endsWith(QString(QChar(0x276F)) + QLatin1Char(' ')))
        return {ScreenReading::Kind::shellPrompt, false};
    return {};
}

bool PTYStreamAnalyzer::isSpinnerLine(const QString &line)
{
    // Two layouts count, both around the first ellipsis: a bracket after it holding a token count,
    // "thinking" or a time, as in "working… (12s)", or a middle dot before it with a time right
    // against it, as in "build · 12s…". An ellipsis alone is ordinary prose.
    const qsizetype ellipsis = line.indexOf(kEllipsis);
    if (ellipsis < 0)
        return false;
    qsizetype i = ellipsis + 1;
    while (i < line.size() && line.at(i) == QLatin1Char(' '))
        ++i;
    if (i < line.size() && line.at(i) == QLatin1Char('(')) {
        const qsizetype close = line.indexOf(QLatin1Char(')'), i + 1);
        // Without a closing bracket the rest of the line is taken, so a status cut off at the
        // screen's edge still matches.
        const QString inside = line.mid(i + 1, close < 0 ? -1 : close - i - 1);
        if (inside.contains(QLatin1String("tokens")) || inside.contains(QLatin1String("thinking"))
            || containsElapsed(inside))
            return true;
    }
    const QString before = line.left(ellipsis);
    return before.contains(kMiddleDot) && endsWithElapsed(before);
}

bool PTYStreamAnalyzer::containsElapsed(const QString &text)
{
    const QList<uint> chars = text.toUcs4();
    for (qsizetype i = 0; i + 1 < chars.size(); ++i) {
        // Looks for a digit, a unit, then no further letter or digit. "5sec" fails at the "e"; in
        // "1m30s" the "1m" fails because "3" follows, but "0s" ends the text and matches.
        if (!QChar::isNumber(char32_t(chars[i])) || !isElapsedUnit(char32_t(chars[i + 1])))
            continue;
        if (i + 2 == chars.size())
            return true;
        const char32_t next = chars[i + 2];
        if (!QChar::isLetter(next) && !QChar::isNumber(next))
            return true;
    }
    return false;
}

bool PTYStreamAnalyzer::endsWithElapsed(const QString &text)
{
    const QList<uint> chars = text.toUcs4();
    const qsizetype n = chars.size();
    return n >= 2 && isElapsedUnit(char32_t(chars[n - 1])) && QChar::isNumber(char32_t(chars[n - 2]));
}
