#pragma once
// The terminal of every session (agent, shell, remote tmux, mirrored host session):
// the engine and the child on its pseudo-terminal, with the session's taps on output,
// the routing of input, headless resize and the screen as text. It is a QObject, not a
// QWidget: host mode and mirrored sessions run it without any display, and the drawing
// widget (wheel, drag and drop, cheatsheet, upload badge) attaches to it and may come and
// go while the session runs. It never decides anything about sessions itself.

#include "Platform/PtyProcess.h"
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

struct HostUploadSource;
class TerminalEngine;

// Where the terminal trace plugs in: by default the per-session trace files; tests put
// recorders here. A hook left empty records nothing. Calls come on the main thread.
struct TerminalTraceHooks
{
    std::function<bool()> environmentEnabled;
    std::function<void(const QUuid &sessionID, const QByteArray &bytes)> incoming;
    // echoOff: the child's terminal does not echo (a password prompt), so the bytes
    // must not be recorded.
    std::function<void(const QUuid &sessionID, const QByteArray &bytes, bool echoOff)> out;
    std::function<void(const QUuid &sessionID, int columns, int rows)> resize;
    std::function<void(const QUuid &sessionID, const QString &tag, const QString &text)> record;
};

class AgentTerminalView : public QObject
{
    Q_OBJECT
public:
    using ByteHandler = std::function<void(const QByteArray &bytes)>;
    using InputGate = std::function<bool(const QByteArray &bytes)>;
    using TerminationHandler = std::function<void(std::optional<int> exitCode)>;
    using GridHandler = std::function<void(int columns, int rows)>;
    using VisibilityHandler = std::function<void(bool visible)>;
    using UploadHandler = std::function<void(const QList<HostUploadSource> &sources)>;

    explicit AgentTerminalView(int columns = 80, int rows = 24, QObject *parent = nullptr);
    ~AgentTerminalView() override;

    static void setTraceHooks(TerminalTraceHooks hooks);
    static TerminalTraceHooks defaultTraceHooks();
    // True when the child's terminal has echo switched off.
    bool isEchoOff() const;
    // True when QRVN_INPUT_TRACE is in the environment (any value, also empty); read once.
    static bool inputTraceEnabled();

    // Starts the child on a new pseudo-terminal of the current grid size. Returns the
    // error text when it could not be started.
    std::optional<QString> startProcess(const QString &executable, const QStringList &arguments,
                                        const QStringList &environment, const QString &workingDirectory);
    // Ends the child and its process group; owners clear onProcessTerminated first.
    void terminateProcess();
    // Which detached descendants still end with this terminal (see PtyProcess); applies
    // to the running child and to every later one.
    void setOwnedDaemon(PtyProcess::DaemonClaim claim);
    bool isProcessRunning() const;
    // The master side of the child's terminal, -1 when there is none.
    int processDescriptor() const;

    TerminalEngine &engine() { return *m_engine; }
    const TerminalEngine &engine() const { return *m_engine; }

    // One chunk of program output: the taps and the emulator, in the order of the
    // session's needs (also used to feed a mirrored session's output).
    void receiveOutput(const QByteArray &chunk);
    // Bytes drawn for the owner only (a notice of ours): the emulator, no taps, no trace.
    void showText(const QByteArray &bytes);
    // Bytes as typed by the user (keys, paste, dropped paths, the wheel's arrow keys).
    void sendViewInput(const QByteArray &bytes);
    void sendText(const QString &text);
    // Input written that the program has not read yet.
    qsizetype unsentInputBytes() const;

    // Columns 2...1000, rows 2...500; also tells the child.
    void resizeHeadless(int columns, int rows);
    // The visible rows, trailing blanks trimmed, joined by "\n" without a final one.
    QString currentScreenText() const;

    // The session's hooks. All are called on the main thread, synchronously.
    ByteHandler onPtyData() const { return m_onPtyData; }
    void setOnPtyData(ByteHandler handler) { m_onPtyData = std::move(handler); }
    std::optional<QString> inputTraceLabel() const { return m_inputTraceLabel; }
    void setInputTraceLabel(std::optional<QString> label) { m_inputTraceLabel = std::move(label); }
    std::optional<QUuid> ptyTraceSessionID() const { return m_ptyTraceSessionID; }
    void setPtyTraceSessionID(std::optional<QUuid> id) { m_ptyTraceSessionID = id; }
    TerminationHandler onProcessTerminated() const { return m_onProcessTerminated; }
    void setOnProcessTerminated(TerminationHandler handler) { m_onProcessTerminated = std::move(handler); }
    InputGate onInputWhileDown() const { return m_onInputWhileDown; }
    void setOnInputWhileDown(InputGate gate) { m_onInputWhileDown = std::move(gate); }
    bool tmuxHintsEnabled() const { return m_tmuxHintsEnabled; }
    void setTmuxHintsEnabled(bool enabled);
    // The program is a tmux client (terminal tabs, remote tabs): its history is tmux's,
    // reached through tmux's mouse mode, never through the engine's scrollback or by
    // arrow keys, which would recall the shell's own history instead.
    bool tmuxBacked() const { return m_tmuxBacked; }
    void setTmuxBacked(bool backed) { m_tmuxBacked = backed; }
    ByteHandler onOutputTap() const { return m_onOutputTap; }
    void setOnOutputTap(ByteHandler handler) { m_onOutputTap = std::move(handler); }
    bool cursorHiddenByProgram() const { return m_cursorHiddenByProgram; }
    ByteHandler remoteInput() const { return m_remoteInput; }
    void setRemoteInput(ByteHandler handler) { m_remoteInput = std::move(handler); }
    GridHandler onGridResize() const { return m_onGridResize; }
    void setOnGridResize(GridHandler handler) { m_onGridResize = std::move(handler); }
    std::optional<std::pair<int, int>> reportedGrid() const { return m_reportedGrid; }
    void setReportedGrid(std::optional<std::pair<int, int>> grid) { m_reportedGrid = grid; }
    VisibilityHandler onHostVisibilityChange() const { return m_onHostVisibilityChange; }
    void setOnHostVisibilityChange(VisibilityHandler handler) { m_onHostVisibilityChange = std::move(handler); }
    std::optional<bool> lastHostVisibility() const { return m_lastHostVisibility; }
    void setLastHostVisibility(std::optional<bool> visible) { m_lastHostVisibility = visible; }
    // Set only on tabs that mirror a host-mode session: pasted and dropped files (and
    // images) go to the host as an upload instead of being typed.
    UploadHandler hostUpload() const { return m_hostUpload; }
    void setHostUpload(UploadHandler handler) { m_hostUpload = std::move(handler); }

    // One line of the input trace: "[QRVN-INPUT <uptime>] <label> <text>" in the system log.
    void writeInputTrace(const QString &text) const;

Q_SIGNALS:
    // For an attached widget: the screen changed (after each output chunk or resize).
    void screenChanged();
    void tmuxHintsEnabledChanged(bool enabled);
    // A mirrored terminal took the host's size: a widget showing it fits the grid to its
    // frame again and reports that grid, even when it is the one reported before.
    void refitRequested();

private:
    void routeEmulatorOutput(const QByteArray &bytes);
    void traceInput(const QByteArray &bytes) const;
    void noteGridSize(int columns, int rows);
    void processTerminated(std::optional<int> exitCode);

    std::unique_ptr<TerminalEngine> m_engine;
    PtyProcess *m_process = nullptr;
    PtyProcess::DaemonClaim m_ownedDaemon;

    ByteHandler m_onPtyData;
    std::optional<QString> m_inputTraceLabel;
    std::optional<QUuid> m_ptyTraceSessionID;
    TerminationHandler m_onProcessTerminated;
    InputGate m_onInputWhileDown;
    bool m_tmuxHintsEnabled = false;
    bool m_tmuxBacked = false;
    ByteHandler m_onOutputTap;
    bool m_cursorHiddenByProgram = false;
    ByteHandler m_remoteInput;
    GridHandler m_onGridResize;
    std::optional<std::pair<int, int>> m_reportedGrid;
    VisibilityHandler m_onHostVisibilityChange;
    std::optional<bool> m_lastHostVisibility;
    UploadHandler m_hostUpload;
};
