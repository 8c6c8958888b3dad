#pragma once
// Reads the state of a Claude Code session from what it draws in its terminal: every
// chunk of output is scanned for printable text and the alternate-screen exit, and 50 ms
// after a burst of output ends the bottom of the screen is classified (question, work in
// progress, input prompt, shell prompt). Main thread only.

#include "SessionState.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class PTYStreamAnalyzer
{
public:
    // Runs work on the main queue after a delay; the returned function cancels it (a no-op
    // once the work ran). Tests pass a clock of their own.
    using Cancel = std::function<void()>;
    using Scheduler = std::function<Cancel(double seconds, std::function<void()> work)>;
    static Scheduler mainQueueScheduler();

    struct ScreenReading
    {
        enum class Kind { attention, working, inputPrompt, shellPrompt, unknown };
        Kind kind = Kind::unknown;
        // attention: the question is a confirm menu; working: the agent is thinking.
        bool flag = false;

        static ScreenReading attention(bool confirmMenu) { return {Kind::attention, confirmMenu}; }
        static ScreenReading working(bool thinking) { return {Kind::working, thinking}; }
        bool operator==(const ScreenReading &other) const = default;
    };

    explicit PTYStreamAnalyzer(Scheduler scheduler = mainQueueScheduler());
    ~PTYStreamAnalyzer();
    PTYStreamAnalyzer(const PTYStreamAnalyzer &) = delete;
    PTYStreamAnalyzer &operator=(const PTYStreamAnalyzer &) = delete;

    std::function<void(SessionState)> onStateChange() const { return m_onStateChange; }
    void setOnStateChange(std::function<void(SessionState)> handler) { m_onStateChange = std::move(handler); }
    // The screen as read after each burst of output, for what only the screen says.
    void setOnScreenRead(std::function<void(const QString &screen)> handler) { m_onScreenRead = std::move(handler); }
    std::function<QString()> screenProvider() const { return m_screenProvider; }
    void setScreenProvider(std::function<QString()> provider) { m_screenProvider = std::move(provider); }

    SessionState state() const { return m_state; }
    bool attentionIsConfirmMenu() const { return m_attentionIsConfirmMenu; }
    double idleTimeout() const { return m_idleTimeout; }
    void setIdleTimeout(double seconds) { m_idleTimeout = seconds; }
    QString recentText() const { return m_recentText; }
    static constexpr int recentTextLimit = 2000;
    static constexpr double frameDelay = 0.05;

    void feed(const QByteArray &bytes);
    // Back to the start state without a callback; pending timers are left to run.
    void reset();
    // Cancels the pending analysis and time-out and ignores output until reset(): the
    // agent ended and its terminal shows something else now.
    void stop();

    static ScreenReading read(const QString &screen, int maxLines);
    // The last maxLines lines that hold more than horizontal white space, lower-cased.
    static QStringList tailLines(const QString &text, int maxLines);
    static bool isSpinnerLine(const QString &line);
    static bool containsElapsed(const QString &text);
    static bool endsWithElapsed(const QString &text);

private:
    void parseEscapeByte(char byte);
    void checkCsi();
    void analyzeScreen();
    void busyTimedOut();
    void update(SessionState state);

    std::function<void(SessionState)> m_onStateChange;
    std::function<void(const QString &)> m_onScreenRead;
    std::function<QString()> m_screenProvider;
    SessionState m_state = SessionState::idle;
    bool m_attentionIsConfirmMenu = false;
    bool m_inEscape = false;
    QByteArray m_escapeBuffer;
    Cancel m_frameTimer;
    Cancel m_idleTimer;
    double m_idleTimeout = 8.0;
    QString m_recentText;
    bool m_stopped = false;

    Scheduler m_scheduler;
    // Timers hold the analyser weakly through this token.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
