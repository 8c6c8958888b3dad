#include "Agent/Terminal/AgentTerminalView.h"

#include "Diagnostics/TerminalTrace.h"
#include "Platform/PtyProcess.h"
#include "Platform/SystemLog.h"
#include "TerminalEngine.h"

#include <QPointer>

#include <algorithm>
#include <ctime>
#include <termios.h>

namespace {
constexpr qsizetype kUnreadRepliesLimit = 1024 * 1024;

TerminalTraceHooks &traceHooks()
{
    static TerminalTraceHooks hooks = AgentTerminalView::defaultTraceHooks();
    return hooks;
}

double uptimeSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A mouse report is told by its first three bytes alone: ESC [ < (SGR) or ESC [ M.
bool isMouseReport(const QByteArray &bytes)
{
    return bytes.size() >= 3 && bytes[0] == '\x1b' && bytes[1] == '[' && (bytes[2] == '<' || bytes[2] == 'M');
}

// The name of an Enter or arrow sequence for the input trace, or nothing.
QString traceName(const QByteArray &bytes)
{
    if (bytes.size() == 1 && (bytes[0] == '\r' || bytes[0] == '\n'))
        return QStringLiteral("ENTER");
    if (bytes.size() == 3 && bytes[0] == '\x1b' && (bytes[1] == '[' || bytes[1] == 'O')) {
        switch (bytes[2]) {
        case 'A': return QStringLiteral("up");
        case 'B': return QStringLiteral("down");
        case 'C': return QStringLiteral("right");
        case 'D': return QStringLiteral("left");
        default: break;
        }
    }
    return {};
}
}

AgentTerminalView::AgentTerminalView(int columns, int rows, QObject *parent)
    : QObject(parent)
    , m_engine(std::make_unique<TerminalEngine>(std::clamp(columns, 2, 1000), std::clamp(rows, 2, 500)))
{
    m_engine->setOutputHandler([this](const QByteArray &bytes, TerminalEngine::Origin origin) {
        if (origin == TerminalEngine::Origin::emulator) {
            routeEmulatorOutput(bytes);
            return;
        }
        // The owner's own Return starts a turn as a text the application sends does.
        if (m_ptyTraceSessionID && bytes.contains('\r'))
            PTYTrace::screensSoon(this, *m_ptyTraceSessionID, [this] { return currentScreenText(); });
        sendViewInput(bytes);
    });
    connect(m_engine.get(), &TerminalEngine::cursorVisibilityChanged, this,
            [this](bool visible) { m_cursorHiddenByProgram = !visible; });
    connect(m_engine.get(), &TerminalEngine::gridSizeChanged, this, &AgentTerminalView::noteGridSize);
}

AgentTerminalView::~AgentTerminalView()
{
    // The engine's handler points back here; nothing may reach it while members go.
    m_engine->setOutputHandler({});
    if (m_process)
        m_process->disconnect(this);
}

void AgentTerminalView::setTraceHooks(TerminalTraceHooks hooks)
{
    traceHooks() = std::move(hooks);
}

TerminalTraceHooks AgentTerminalView::defaultTraceHooks()
{
    TerminalTraceHooks hooks;
    hooks.environmentEnabled = [] { return qEnvironmentVariableIsSet("QRVN_PTY_TRACE"); };
    hooks.incoming = [](const QUuid &id, const QByteArray &bytes) { PTYTrace::incoming(id, bytes); };
    hooks.out = [](const QUuid &id, const QByteArray &bytes, bool echoOff) { PTYTrace::out(id, bytes, echoOff); };
    hooks.resize = [](const QUuid &id, int columns, int rows) { PTYTrace::resize(id, columns, rows); };
    hooks.record = [](const QUuid &id, const QString &tag, const QString &text) { PTYTrace::record(id, tag, text); };
    return hooks;
}

bool AgentTerminalView::isEchoOff() const
{
    const int fd = processDescriptor();
    termios mode{};
    return fd >= 0 && ::tcgetattr(fd, &mode) == 0 && !(mode.c_lflag & ECHO);
}

bool AgentTerminalView::inputTraceEnabled()
{
    static const bool enabled = qEnvironmentVariableIsSet("QRVN_INPUT_TRACE");
    return enabled;
}

std::optional<QString> AgentTerminalView::startProcess(const QString &executable, const QStringList &arguments,
                                                       const QStringList &environment,
                                                       const QString &workingDirectory)
{
    if (m_process && m_process->isRunning())
        return QStringLiteral("cannot start '%1': the terminal already runs a program").arg(executable);
    if (m_process) {
        // This may run inside the old child's exit callback: let it finish first.
        m_process->disconnect(this);
        m_process->deleteLater();
    }
    m_process = new PtyProcess(this);
    m_process->setOwnedDaemon(m_ownedDaemon);
    connect(m_process, &PtyProcess::dataReceived, this, &AgentTerminalView::receiveOutput);
    connect(m_process, &PtyProcess::exited, this, &AgentTerminalView::processTerminated);
    return m_process->start(executable, arguments, environment, workingDirectory, m_engine->columns(),
                            m_engine->rows());
}

void AgentTerminalView::setOwnedDaemon(PtyProcess::DaemonClaim claim)
{
    m_ownedDaemon = std::move(claim);
    if (m_process)
        m_process->setOwnedDaemon(m_ownedDaemon);
}

void AgentTerminalView::terminateProcess()
{
    if (m_process)
        m_process->terminate();
}

bool AgentTerminalView::isProcessRunning() const
{
    return m_process && m_process->isRunning();
}

int AgentTerminalView::processDescriptor() const
{
    return m_process ? m_process->masterFd() : -1;
}

void AgentTerminalView::setTmuxHintsEnabled(bool enabled)
{
    if (m_tmuxHintsEnabled == enabled)
        return;
    m_tmuxHintsEnabled = enabled;
    Q_EMIT tmuxHintsEnabledChanged(enabled);
}

void AgentTerminalView::receiveOutput(const QByteArray &chunk)
{
    // A tap may close the session and with it this view.
    QPointer<AgentTerminalView> alive(this);
    if (m_onPtyData)
        m_onPtyData(chunk);
    if (!alive)
        return;
    if (m_ptyTraceSessionID && traceHooks().incoming)
        traceHooks().incoming(*m_ptyTraceSessionID, chunk);
    m_engine->feed(chunk);
    if (!alive)
        return;
    if (m_onOutputTap)
        m_onOutputTap(chunk);
    if (alive)
        Q_EMIT screenChanged();
}

void AgentTerminalView::showText(const QByteArray &bytes)
{
    m_engine->feed(bytes);
    Q_EMIT screenChanged();
}

void AgentTerminalView::sendViewInput(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (m_remoteInput) {
        m_remoteInput(bytes);
        return;
    }
    if (m_onInputWhileDown && m_onInputWhileDown(bytes))
        return;
    if (m_ptyTraceSessionID && traceHooks().out)
        traceHooks().out(*m_ptyTraceSessionID, bytes, isEchoOff());
    if (m_process)
        m_process->write(bytes);
}

qsizetype AgentTerminalView::unsentInputBytes() const
{
    return m_process ? m_process->pendingWriteBytes() : 0;
}

void AgentTerminalView::sendText(const QString &text)
{
    m_engine->sendText(text);
}

void AgentTerminalView::routeEmulatorOutput(const QByteArray &bytes)
{
    // A mirrored session's queries are answered by the host's own emulator; only the
    // user's mouse reports go there.
    if (m_remoteInput && !isMouseReport(bytes))
        return;
    // A program that keeps asking and never reads its input would have the answers pile up
    // in this process without end. While this much waits unread, further answers (and
    // mouse reports) are dropped; what the owner types is never dropped.
    if (m_process && m_process->pendingWriteBytes() >= kUnreadRepliesLimit)
        return;
    if (inputTraceEnabled())
        traceInput(bytes);
    sendViewInput(bytes);
}

void AgentTerminalView::traceInput(const QByteArray &bytes) const
{
    const QString name = traceName(bytes);
    if (name.isEmpty())
        return;
    writeInputTrace(QStringLiteral("send\u2192PTY ") + name + QStringLiteral("  bytes=")
                    + QString::fromLatin1(bytes.toHex(' ')));
}

void AgentTerminalView::writeInputTrace(const QString &text) const
{
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("AgentTerminalView"),
                     QStringLiteral("[QRVN-INPUT %1] %2 %3")
                         .arg(QString::number(uptimeSeconds(), 'f', 4),
                              m_inputTraceLabel.value_or(QStringLiteral("term")), text));
}

void AgentTerminalView::resizeHeadless(int columns, int rows)
{
    columns = std::clamp(columns, 2, 1000);
    rows = std::clamp(rows, 2, 500);
    if (columns == m_engine->columns() && rows == m_engine->rows())
        return;
    m_engine->resize(columns, rows);
    if (isProcessRunning())
        m_process->setWindowSize(columns, rows);
    if (m_ptyTraceSessionID && traceHooks().resize)
        traceHooks().resize(*m_ptyTraceSessionID, columns, rows);
}

void AgentTerminalView::noteGridSize(int columns, int rows)
{
    const TerminalTraceHooks &hooks = traceHooks();
    if (m_ptyTraceSessionID && hooks.environmentEnabled && hooks.environmentEnabled() && hooks.record) {
        hooks.record(*m_ptyTraceSessionID, QStringLiteral("RESIZE"),
                     QStringLiteral("cols=%1 rows=%2").arg(columns).arg(rows));
    }
    Q_EMIT screenChanged();
}

QString AgentTerminalView::currentScreenText() const
{
    QStringList rows;
    rows.reserve(m_engine->rows());
    for (int r = 0; r < m_engine->rows(); ++r)
        rows << m_engine->rowText(r);
    return rows.join(QLatin1Char('\n'));
}

void AgentTerminalView::processTerminated(std::optional<int> exitCode)
{
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("AgentTerminalView"),
                     QStringLiteral("[AgentTerminalView] processTerminated exitCode=%1")
                         .arg(exitCode ? QString::number(*exitCode) : QStringLiteral("nil")));
    if (m_onProcessTerminated)
        m_onProcessTerminated(exitCode);
}

#include "moc_AgentTerminalView.cpp"
