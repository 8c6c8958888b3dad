#pragma once
// The process-wide key dispatcher of the project windows: one event filter on the
// application sees every key before the menus and the focused terminal, matches it by
// physical key through KeyMapper and calls one of thirteen callbacks. Outside a project
// window (settings, palette, launcher) every key passes on. Push-to-talk dictation runs
// while Ctrl+Shift+Alt+V is held and ends when Ctrl, Shift or Alt is released.

#include "Platform/KeyMapper.h"

#include <QObject>

#include <functional>
#include <optional>

class QWidget;

class ShortcutManager : public QObject
{
    Q_OBJECT
public:
    enum class Action {
        newSession,
        closeSession,
        switchSession,
        toggleDashboard,
        newSessionWithWorktree,
        toggleSidebar,
        toggleQuickWorkspace,
        newOrchestratorSession,
        newSecondAgentSession,
        commandPalette,
        zoomIn,
        zoomOut,
        zoomReset,
        pushToTalk,
        nextTab,
        previousTab,
    };
    struct Match
    {
        Action action;
        int ordinal = 0; // switchSession only: 0 for the first visible tab
    };

    // Dictation as the dispatcher drives it; empty functions take VoiceManager::shared().
    struct Dictation
    {
        std::function<bool()> isListening;
        std::function<void()> start;
        std::function<void()> stop;
    };

    ShortcutManager();
    ~ShortcutManager() override;
    static ShortcutManager &shared();

    std::function<void()> onNewSession;
    std::function<void()> onCloseSession;
    std::function<void(int)> onSwitchSession;
    std::function<void()> onToggleDashboard;
    std::function<void()> onNewSessionWithWorktree;
    std::function<void()> onToggleSidebar;
    std::function<void()> onToggleQuickWorkspace;
    std::function<void()> onNewOrchestratorSession;
    std::function<void()> onNewSecondAgentSession;
    std::function<void()> onCommandPalette;
    std::function<void()> onZoomIn;
    std::function<void()> onZoomOut;
    std::function<void()> onZoomReset;
    // Ctrl+PgDn and Ctrl+Tab, Ctrl+PgUp and Ctrl+Shift+Tab, as Linux tabbed programs have them.
    std::function<void()> onNextTab;
    std::function<void()> onPreviousTab;
    Dictation dictation;
    // Whether a top-level window answers the shortcuts; empty: the open project windows.
    std::function<bool(const QWidget *window)> isShortcutWindow;

    // Installs the filter on the application; later calls do nothing.
    void install();
    bool isInstalled() const { return m_installed; }

    // The table lookup alone: which action a pressed key stands for.
    static std::optional<Match> match(const KeyMapper::KeyPress &press);
    // The tab keys, which are the same keys on every layout: by Qt key and Ctrl.
    static std::optional<Match> matchTabKey(const KeyMapper::KeyInput &input);

    // True when the key was a shortcut of the window and is consumed (also when its
    // callback is unset).
    bool handleKeyPress(const KeyMapper::KeyInput &input, const QWidget *window);
    // Ends dictation when a key of the chord is let go.
    void handleKeyRelease(int qtKey);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool answers(const QWidget *window) const;
    void dispatch(const Match &match, bool autoRepeat);

    bool m_installed = false;
};
