/*
 * Keeps the modes a program has switched, answers queries about them and encodes mouse events to
 * suit them. Setting a mode here only records it; acting on it is left to whoever reads the flag.
 * The mouse encoders first decide from the tracking mode whether an event is wanted, returning an
 * empty string if not, and then build a button code. A shared helper adds the modifiers and writes
 * the position in the SGR or the classic form.
 */
#include "TerminalModes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

void TerminalModes::reset()
{
    // These values repeat the member initialisers in the header, so both lists have to change
    // together. Cursor visibility and auto-wrap are the two that start switched on.
    m_applicationCursor = false;
    m_bracketedPaste = false;
    m_mouseMode = TerminalMouseMode::off;
    m_sgrMouse = false;
    m_alternateScreen = false;
    m_cursorVisible = true;
    m_origin = false;
    m_autoWrap = true;
    m_insert = false;
    m_newline = false;
    m_applicationKeypad = false;
    m_reverseVideo = false;
    m_focusEvents = false;
    m_cursorBlink = false;
    m_synchronized = false;
}

bool TerminalModes::setPrivateMode(unsigned mode, bool set)
{
    switch (mode) {
    case 1:
        m_applicationCursor = set;
        break;
    case 5:
        m_reverseVideo = set;
        break;
    case 6:
        m_origin = set;
        break;
    case 7:
        m_autoWrap = set;
        break;
    case 12:
        m_cursorBlink = set;
        break;
    case 25:
        m_cursorVisible = set;
        break;
    // The four tracking modes share one field, so the last one set replaces the others: 1003 after
    // 1000 leaves any-event tracking alone. Mode 1006 is separate, as it picks the form of the
    // report and not which events are sent.
    case 9:
    case 1000:
    case 1002:
    case 1003:
        // As in xterm, switching any tracking mode off leaves no tracking at all.
        if (!set)
            m_mouseMode = TerminalMouseMode::off;
        else
            m_mouseMode = mode == 9      ? TerminalMouseMode::x10
                        : mode == 1000 ? TerminalMouseMode::normal
                        : mode == 1002 ? TerminalMouseMode::buttonEvent
                                       : TerminalMouseMode::anyEvent;
        break;
    case 1004:
        m_focusEvents = set;
        break;
    case 1006:
        m_sgrMouse = set;
        break;
    // Three numbers for one flag: after setting 1049, resetting 47 clears it and all three report
    // reset.
    case 47:
    case 1047:
    case 1049:
        m_alternateScreen = set;
        break;
    case 2004:
        m_bracketedPaste = set;
        break;
    case 2026:
        m_synchronized = set;
        break;
    default:
        // An unknown mode changes nothing, and privateModeReport() answers 0 for it. A mode added
        // here needs a case there too.
        return false;
    }
    return true;
}

int TerminalModes::privateModeReport(unsigned mode) const
{
    auto report = [](bool on) { return on ? 1 : 2; };
    switch (mode) {
    case 1: return report(m_applicationCursor);
    case 5: return report(m_reverseVideo);
    case 6: return report(m_origin);
    case 7: return report(m_autoWrap);
    case 12: return report(m_cursorBlink);
    case 25: return report(m_cursorVisible);
    // Tracking modes are compared for equality, so once 1003 has replaced 1000, the report for
    // 1000 is 2.
    case 9: return report(m_mouseMode == TerminalMouseMode::x10);
    case 1000: return report(m_mouseMode == TerminalMouseMode::normal);
    case 1002: return report(m_mouseMode == TerminalMouseMode::buttonEvent);
    case 1003: return report(m_mouseMode == TerminalMouseMode::anyEvent);
    case 1004: return report(m_focusEvents);
    case 1006: return report(m_sgrMouse);
    case 47:
    case 1047:
    case 1049: return report(m_alternateScreen);
    case 2004: return report(m_bracketedPaste);
    case 2026: return report(m_synchronized);
    default: return 0;
    }
}

bool TerminalModes::setAnsiMode(unsigned mode, bool set)
{
    if (mode == 4)
        m_insert = set;
    else if (mode == 20)
        m_newline = set;
    else
        return false;
    return true;
}

int TerminalModes::ansiModeReport(unsigned mode) const
{
    if (mode == 4)
        return m_insert ? 1 : 2;
    if (mode == 20)
        return m_newline ? 1 : 2;
    return 0;
}

namespace {
// xterm's report of one mouse event: modifiers on top of the code, then the SGR form
// or the classic one-byte-per-value form (positions past 223 cannot be told apart).
std::string encodeMouseReport(int code, int modifiers, int column, int row, bool sgr, char sgrFinal)
{
    // Each modifier bit moves up two places, clear of the button number in the low two bits: a
    // left press with Control is 0 + 16.
    if (modifiers & 1)
        code += 4;
    if (modifiers & 2)
        code += 8;
    if (modifiers & 4)
        code += 16;
    column = std::max(0, column);
    row = std::max(0, row);
    if (sgr) {
        // Three ints of at most 11 characters and six fixed ones fit well within 64, so the text
        // is not cut and n is its true length.
        char text[64];
        // Positions are 0-based here and 1-based on the wire: a left press in the top left cell
        // gives "\x1b[<0;1;1M".
        const int n = std::snprintf(text, sizeof text, "\x1b[<%d;%d;%d%c", code, column + 1, row + 1, sgrFinal);
        return std::string(text, std::size_t(n));
    }
    std::string out = "\x1b[M";
    out.push_back(char(32 + code));
    // The cap keeps the sum within one byte: 32 + 223 = 255.
    out.push_back(char(32 + std::min(column + 1, 223)));
    out.push_back(char(32 + std::min(row + 1, 223)));
    return out;
}
}

std::string TerminalModes::encodeMouseMotion(int button, int column, int row, int modifiers) const
{
    // Button-event tracking needs a held button; any-event tracking also takes button 0. A left
    // drag then has code 32 + 0 = 32, and a move with nothing held 32 + 3 = 35.
    const bool tracked = m_mouseMode == TerminalMouseMode::anyEvent
                      || (m_mouseMode == TerminalMouseMode::buttonEvent && button >= 1);
    if (!tracked || button < 0 || button > 3)
        return {};
    // xterm marks motion with 32 on top of the held button's code (3 for none).
    return encodeMouseReport(32 + (button >= 1 ? button - 1 : 3), modifiers, column, row, m_sgrMouse, 'M');
}

std::string TerminalModes::encodeMouseButton(int button, bool pressed, int column, int row, int modifiers) const
{
    if (m_mouseMode == TerminalMouseMode::off || button < 1 || button > 7)
        return {};
    const bool wheel = button >= 4;
    // Wheel steps have no release report, whatever the mode.
    if (!pressed && (wheel || m_mouseMode == TerminalMouseMode::x10))
        return {};
    // Left, middle and right become 0, 1 and 2, while wheel buttons 4 to 7 become 64 to 67.
    int code = wheel ? 64 + (button - 4) : button - 1;
    // X10 reports carry no modifiers; the classic form has no release code per button.
    if (m_mouseMode == TerminalMouseMode::x10)
        modifiers = 0;
    // Set before the modifiers are added, so they still count: a classic release with Shift is 3 +
    // 4 = 7. The SGR form keeps the button's own code and marks the release with a final 'm'.
    if (!pressed && !m_sgrMouse)
        code = 3;
    return encodeMouseReport(code, modifiers, column, row, m_sgrMouse, pressed ? 'M' : 'm');
}
