#include "Platform/TerminalModes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// A small ECMA-48 recogniser that only follows what it needs: CSI ? Pm h / l (DECSET and
// DECRST) and ESC c (RIS). Control strings (OSC, DCS, APC, PM, SOS) are skipped whole so
// that their payload is never read as a mode change. With UTF-8 on, bytes 0x80-0x9F are
// parts of characters, not C1 controls, as libvterm also treats them.

void TerminalModes::reset()
{
    m_applicationCursor = false;
    m_bracketedPaste = false;
    m_mouseMode = TerminalMouseMode::off;
    m_sgrMouse = false;
    m_alternateScreen = false;
    m_cursorVisible = true;
}

void TerminalModes::scan(const char *data, std::size_t length)
{
    const char *p = data;
    const char *end = data + length;
    while (p < end) {
        if (m_state == State::ground) {
            const void *esc = std::memchr(p, 0x1b, std::size_t(end - p));
            if (!esc)
                return;
            p = static_cast<const char *>(esc) + 1;
            m_state = State::escape;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (m_state) {
        case State::ground:
            break;
        case State::escape:
            if (c == '[') {
                m_state = State::csi;
                m_paramCount = 0;
            } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
                m_state = State::string;
            } else if (c == 'c') {
                reset();
                m_state = State::ground;
            } else if (c == 0x1b) {
                // ESC ESC: the second one starts afresh.
            } else if (c >= 0x20 && c <= 0x2f) {
                // Intermediate bytes (charset designations): the final byte follows.
            } else {
                m_state = State::ground;
            }
            break;
        case State::csi:
            if (c == '?') {
                m_state = State::privateCsi;
                m_paramCount = 1;
                m_params[0] = 0;
            } else {
                m_state = c >= 0x40 && c <= 0x7e ? State::ground : State::otherCsi;
                if (c == 0x1b)
                    m_state = State::escape;
            }
            break;
        case State::privateCsi:
            if (c >= '0' && c <= '9') {
                unsigned &value = m_params[m_paramCount - 1];
                if (value < 100000)
                    value = value * 10 + (c - '0');
            } else if (c == ';') {
                if (m_paramCount < kMaxParams)
                    m_params[m_paramCount++] = 0;
            } else if (c == 'h' || c == 'l') {
                applyPrivate(c == 'h');
                m_state = State::ground;
            } else if (c == 0x1b) {
                m_state = State::escape;
            } else if (c == 0x18 || c == 0x1a) {
                m_state = State::ground;
            } else if (c < 0x20) {
                // C0 controls inside a sequence are executed by the terminal, not part of it.
            } else if (c >= 0x40 && c <= 0x7e) {
                m_state = State::ground; // another private sequence (?...J, ?...s)
            } else {
                m_state = State::otherCsi;
            }
            break;
        case State::otherCsi:
            if (c == 0x1b)
                m_state = State::escape;
            else if ((c >= 0x40 && c <= 0x7e) || c == 0x18 || c == 0x1a)
                m_state = State::ground;
            break;
        case State::string:
            if (c == 0x1b)
                m_state = State::stringEscape;
            else if (c == 0x07 || c == 0x18 || c == 0x1a)
                m_state = State::ground;
            break;
        case State::stringEscape:
            // ESC \ ends the string; any other ESC x aborts it and starts that sequence.
            if (c == '\\') {
                m_state = State::ground;
            } else {
                m_state = State::escape;
                --p;
            }
            break;
        }
    }
}

void TerminalModes::applyPrivate(bool set)
{
    for (int i = 0; i < m_paramCount; ++i)
        setPrivateMode(m_params[i], set);
}

void TerminalModes::setPrivateMode(unsigned mode, bool set)
{
    switch (mode) {
    case 1:
        m_applicationCursor = set;
        break;
    case 25:
        m_cursorVisible = set;
        break;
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
    case 1006:
        m_sgrMouse = set;
        break;
    case 47:
    case 1047:
    case 1049:
        m_alternateScreen = set;
        break;
    case 2004:
        m_bracketedPaste = set;
        break;
    default:
        break;
    }
}

namespace {
// xterm's report of one mouse event: modifiers on top of the code, then the SGR form
// or the classic one-byte-per-value form (positions past 223 cannot be told apart).
std::string encodeMouseReport(int code, int modifiers, int column, int row, bool sgr, char sgrFinal)
{
    if (modifiers & 1)
        code += 4;
    if (modifiers & 2)
        code += 8;
    if (modifiers & 4)
        code += 16;
    column = std::max(0, column);
    row = std::max(0, row);
    if (sgr) {
        char text[64];
        const int n = std::snprintf(text, sizeof text, "\x1b[<%d;%d;%d%c", code, column + 1, row + 1, sgrFinal);
        return std::string(text, std::size_t(n));
    }
    std::string out = "\x1b[M";
    out.push_back(char(32 + code));
    out.push_back(char(32 + std::min(column + 1, 223)));
    out.push_back(char(32 + std::min(row + 1, 223)));
    return out;
}
}

std::string TerminalModes::encodeMouseMotion(int button, int column, int row, int modifiers) const
{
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
    if (!pressed && (wheel || m_mouseMode == TerminalMouseMode::x10))
        return {};
    int code = wheel ? 64 + (button - 4) : button - 1;
    // X10 reports carry no modifiers; the classic form has no release code per button.
    if (m_mouseMode == TerminalMouseMode::x10)
        modifiers = 0;
    if (!pressed && !m_sgrMouse)
        code = 3;
    return encodeMouseReport(code, modifiers, column, row, m_sgrMouse, pressed ? 'M' : 'm');
}
