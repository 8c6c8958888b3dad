#pragma once
// The DEC private modes a program switches on and off, read from the raw output stream.
// libvterm 0.1.4 acts on most of them internally but reports none of these to its user.

#include <cstddef>
#include <cstdint>
#include <string>

// xterm's mouse tracking modes: 9, 1000, 1002, 1003.
enum class TerminalMouseMode : std::uint8_t { off, x10, normal, buttonEvent, anyEvent };

class TerminalModes
{
public:
    // Reads one chunk of program output; sequences split over chunks are completed by
    // the next call.
    void scan(const char *data, std::size_t length);
    // Back to the modes of a freshly started terminal (also what ESC c does).
    void reset();

    bool applicationCursor() const { return m_applicationCursor; }
    bool bracketedPaste() const { return m_bracketedPaste; }
    TerminalMouseMode mouseMode() const { return m_mouseMode; }
    bool sgrMouse() const { return m_sgrMouse; }
    bool alternateScreen() const { return m_alternateScreen; }
    bool cursorVisible() const { return m_cursorVisible; }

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
    enum class State : std::uint8_t { ground, escape, csi, privateCsi, otherCsi, string, stringEscape };

    void applyPrivate(bool set);
    void setPrivateMode(unsigned mode, bool set);

    State m_state = State::ground;
    static constexpr int kMaxParams = 16;
    unsigned m_params[kMaxParams] = {};
    int m_paramCount = 0;

    bool m_applicationCursor = false;
    bool m_bracketedPaste = false;
    TerminalMouseMode m_mouseMode = TerminalMouseMode::off;
    bool m_sgrMouse = false;
    bool m_alternateScreen = false;
    bool m_cursorVisible = true;
};
