#include "ShortcutManager.h"

#include "QRVNWindowController.h"
#include "VoiceManager.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace {
using KeyMapper::Modifier;
using KeyMapper::Modifiers;
using Action = ShortcutManager::Action;

struct Binding
{
    Modifiers modifiers;
    int keyCode;
    Action action;
};

const Modifiers kCommand(Modifier::command);
const Modifiers kCommandShift = Modifier::command | Modifier::shift;
const Modifiers kCommandOption = Modifier::command | Modifier::option;

const QList<Binding> &bindings()
{
    static const QList<Binding> table{
        {kCommand, 17, Action::newSession},
        {kCommand, 40, Action::commandPalette},
        {kCommand, 13, Action::closeSession},
        {kCommand, 2, Action::toggleDashboard},
        {kCommand, 45, Action::newSessionWithWorktree},
        {kCommand, 42, Action::toggleSidebar},
        {kCommand, 24, Action::zoomIn},
        {kCommand, 27, Action::zoomOut},
        {kCommandShift, 17, Action::newSecondAgentSession},
        {kCommandShift, 31, Action::newOrchestratorSession},
        {kCommandShift, 9, Action::pushToTalk},
        {kCommandShift, 24, Action::zoomIn},
        {kCommandShift, 29, Action::zoomReset},
        {kCommandOption, 0, Action::toggleQuickWorkspace},
    };
    return table;
}

// The digit keys 1 to 9, in order; Command-0 is deliberately not among them.
constexpr int kDigitKeyCodes[9] = {18, 19, 20, 21, 23, 22, 26, 28, 25};

void call(const std::function<void()> &callback)
{
    if (callback)
        callback();
}
}

ShortcutManager::ShortcutManager() = default;
ShortcutManager::~ShortcutManager() = default;

ShortcutManager &ShortcutManager::shared()
{
    static ShortcutManager *instance = new ShortcutManager;
    return *instance;
}

void ShortcutManager::install()
{
    if (m_installed || !qApp)
        return;
    qApp->installEventFilter(this);
    m_installed = true;
}

std::optional<ShortcutManager::Match> ShortcutManager::match(const KeyMapper::KeyPress &press)
{
    if (KeyMapper::chordMatches(press.chord, kCommand)) {
        for (int i = 0; i < 9; ++i) {
            if (kDigitKeyCodes[i] == press.keyCode)
                return Match{Action::switchSession, i};
        }
    }
    for (const Binding &binding : bindings()) {
        if (binding.keyCode == press.keyCode && KeyMapper::chordMatches(press.chord, binding.modifiers))
            return Match{binding.action, 0};
    }
    return std::nullopt;
}

std::optional<ShortcutManager::Match> ShortcutManager::matchTabKey(const KeyMapper::KeyInput &input)
{
    const Qt::KeyboardModifiers mods = input.qtModifiers & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier) {
        if (input.qtKey == Qt::Key_PageDown || input.qtKey == Qt::Key_Tab)
            return Match{Action::nextTab, 0};
        if (input.qtKey == Qt::Key_PageUp)
            return Match{Action::previousTab, 0};
    }
    // Shift+Tab arrives as Backtab, with or without Shift reported.
    if ((mods == (Qt::ControlModifier | Qt::ShiftModifier) || mods == Qt::ControlModifier) && input.qtKey == Qt::Key_Backtab)
        return Match{Action::previousTab, 0};
    return std::nullopt;
}

bool ShortcutManager::answers(const QWidget *window) const
{
    if (!window)
        return false;
    if (isShortcutWindow)
        return isShortcutWindow(window);
    return QRVNWindowController::forWindow(window) != nullptr;
}

bool ShortcutManager::handleKeyPress(const KeyMapper::KeyInput &input, const QWidget *window)
{
    if (!answers(window))
        return false;
    if (const std::optional<Match> tab = matchTabKey(input)) {
        dispatch(*tab, input.autoRepeat);
        return true;
    }
    const std::optional<KeyMapper::KeyPress> press = KeyMapper::map(input);
    if (!press)
        return false;
    const std::optional<Match> found = match(*press);
    if (!found)
        return false;
    dispatch(*found, press->autoRepeat);
    return true;
}

void ShortcutManager::dispatch(const Match &match, bool autoRepeat)
{
    if (match.action == Action::pushToTalk) {
        // Held keys repeat; only the first press starts dictation.
        const bool listening = dictation.isListening ? dictation.isListening() : VoiceManager::shared().isListening();
        if (autoRepeat || listening)
            return;
        if (dictation.start)
            dictation.start();
        else
            VoiceManager::shared().startListening();
        return;
    }
    switch (match.action) {
    case Action::newSession: call(onNewSession); break;
    case Action::closeSession: call(onCloseSession); break;
    case Action::switchSession:
        if (onSwitchSession)
            onSwitchSession(match.ordinal);
        break;
    case Action::toggleDashboard: call(onToggleDashboard); break;
    case Action::newSessionWithWorktree: call(onNewSessionWithWorktree); break;
    case Action::toggleSidebar: call(onToggleSidebar); break;
    case Action::toggleQuickWorkspace: call(onToggleQuickWorkspace); break;
    case Action::newOrchestratorSession: call(onNewOrchestratorSession); break;
    case Action::newSecondAgentSession: call(onNewSecondAgentSession); break;
    case Action::commandPalette: call(onCommandPalette); break;
    case Action::zoomIn: call(onZoomIn); break;
    case Action::zoomOut: call(onZoomOut); break;
    case Action::zoomReset: call(onZoomReset); break;
    case Action::nextTab: call(onNextTab); break;
    case Action::previousTab: call(onPreviousTab); break;
    case Action::pushToTalk: break;
    }
}

void ShortcutManager::handleKeyRelease(int qtKey)
{
    // X reports the modifier state from before the release, so the released key itself
    // tells that the chord is broken.
    if (qtKey != Qt::Key_Control && qtKey != Qt::Key_Shift && qtKey != Qt::Key_Alt && qtKey != Qt::Key_Meta)
        return;
    const bool listening = dictation.isListening ? dictation.isListening() : VoiceManager::shared().isListening();
    if (!listening)
        return;
    if (dictation.stop)
        dictation.stop();
    else
        VoiceManager::shared().stopListening();
}

bool ShortcutManager::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    // Key events reach the platform window first and then its focus widget; acting on
    // the widget delivery alone keeps every key to one dispatch.
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (type == QEvent::KeyRelease) {
        if (!key->isAutoRepeat())
            handleKeyRelease(key->key());
        return false;
    }
    if (type == QEvent::ShortcutOverride) {
        // Claim the key so no menu or widget shortcut takes it; the press that follows
        // is dispatched below.
        if (!answers(widget->window()))
            return false;
        const KeyMapper::KeyInput input = KeyMapper::input(*key);
        const std::optional<KeyMapper::KeyPress> press = KeyMapper::map(input);
        if (!matchTabKey(input) && (!press || !match(*press)))
            return false;
        key->accept();
        return true;
    }
    if (handleKeyPress(KeyMapper::input(*key), widget->window())) {
        key->accept();
        return true;
    }
    return false;
}
