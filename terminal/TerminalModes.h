#pragma once
// The modes a program switches on and off (DEC private modes and the two ANSI ones we
// keep), as the terminal state sets them, with the mouse reports they call for.

#include <cstddef>
#include <cstdint>
#include <string>

// xterm's mouse tracking modes: 9, 1000, 1002, 1003.
enum class TerminalMouseMode : std::uint8_t { off, x10, normal, buttonEvent, anyEvent };

class TerminalModes
{
public:
    // Back to the modes of a freshly started terminal (also what ESC c does).
    void reset();
    // DECSET / DECRST of one DEC private mode; false when the mode is not one we keep.
    bool setPrivateMode(unsigned mode, bool set);
    // DECRQM's answer for a private mode: 1 set, 2 reset, 0 not recognised.
    int privateModeReport(unsigned mode) const;
    // SM / RM: insert (4) and automatic newline (20).
    bool setAnsiMode(unsigned mode, bool set);
    int ansiModeReport(unsigned mode) const;

    bool applicationCursor() const { return m_applicationCursor; }
    bool bracketedPaste() const { return m_bracketedPaste; }
    TerminalMouseMode mouseMode() const { return m_mouseMode; }
    bool sgrMouse() const { return m_sgrMouse; }
    bool alternateScreen() const { return m_alternateScreen; }
    bool cursorVisible() const { return m_cursorVisible; }
    bool originMode() const { return m_origin; }
    bool autoWrap() const { return m_autoWrap; }
    bool insertMode() const { return m_insert; }
    bool newlineMode() const { return m_newline; }
    bool applicationKeypad() const { return m_applicationKeypad; }
    void setApplicationKeypad(bool on) { m_applicationKeypad = on; }
    bool reverseVideo() const { return m_reverseVideo; }
    bool focusEvents() const { return m_focusEvents; }
    bool cursorBlink() const { return m_cursorBlink; }
    bool synchronizedOutput() const { return m_synchronized; }

    // The report of one mouse button event at a cell (0-based) in the protocol the
    // program asked for: nothing without tracking; X10 reports presses only and no
    // modifiers; SGR (1006) when switched on, else the classic ESC [ M form. Buttons:
    // 1-3 left, middle, right; 4 and 5 wheel up and down. Modifiers: 1 shift, 2 meta,
    // 4 control.
    std::string encodeMouseButton(int button, bool pressed, int column, int row, int modifiers) const;
    // The report of the pointer moving to a cell with `button` (1-3) held, or none (0):
    // button-event tracking (1002) reports drags only, any-event tracking (1003) every
    // move; other modes report nothing.
    std::string encodeMouseMotion(int button, int column, int row, int modifiers) const;

private:
    bool m_applicationCursor = false;
    bool m_bracketedPaste = false;
    TerminalMouseMode m_mouseMode = TerminalMouseMode::off;
    bool m_sgrMouse = false;
    bool m_alternateScreen = false;
    bool m_cursorVisible = true;
    bool m_origin = false;
    bool m_autoWrap = true;
    bool m_insert = false;
    bool m_newline = false;
    bool m_applicationKeypad = false;
    bool m_reverseVideo = false;
    bool m_focusEvents = false;
    bool m_cursorBlink = false;
    bool m_synchronized = false;
};
