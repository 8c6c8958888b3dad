#include "TerminalParser.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The state machine follows Paul Williams' DEC-compatible parser (vt100.net/emu/dec_ansi_parser)
// with these deviations, all as xterm and tmux behave in UTF-8 mode: bytes 0x80-0x9F are
// parts of characters, not C1 controls; a non-ASCII byte inside an escape or control
// sequence ends that sequence and starts a character; OSC ends at BEL as well as at ST;
// DCS, SOS, PM and APC strings are read to their end and ignored. Malformed UTF-8 gives
// one U+FFFD per maximal subpart (the Unicode recommended practice); a character split
// between two feeds is completed by the second.

namespace {
// The end of the run of printable ASCII (0x20-0x7E) starting at p: most of what agents
// print, so it is scanned sixteen bytes at a time where the processor allows.
const unsigned char *printableRunEnd(const unsigned char *p, const unsigned char *end)
{
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x1f);
    const __m128i above = _mm_set1_epi8(0x7f);
    while (end - p >= 16) {
        // Signed compares: bytes of 0x80 and up are negative, so they fail the first.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
        const unsigned mask = unsigned(_mm_movemask_epi8(printable));
        if (mask != 0xFFFF)
            return p + __builtin_ctz(~mask);
        p += 16;
    }
#endif
    while (p < end && *p >= 0x20 && *p < 0x7f)
        ++p;
    return p;
}
}

TerminalParser::TerminalParser(Handler &handler)
    : m_handler(handler)
{
}

void TerminalParser::reset()
{
    m_state = State::ground;
    m_utf8Needed = 0;
    m_string.clear();
}

std::string TerminalParser::pendingSequence() const
{
    std::string out;
    if (m_state == State::ground) {
        // The bytes of the character read so far, rebuilt from its bits.
        const int read = m_utf8Length - m_utf8Needed;
        if (m_utf8Needed == 0 || read < 1)
            return out;
        static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        out.push_back(char(kLead[m_utf8Length] | (m_codePoint >> (6 * (read - 1)))));
        for (int i = read - 2; i >= 0; --i)
            out.push_back(char(0x80 | ((m_codePoint >> (6 * i)) & 0x3F)));
        return out;
    }
    const auto string = [this, &out](State kind) {
        if (kind != State::oscString) {
            out += "\x1bP"; // what such a string holds is never kept
            return;
        }
        out += "\x1b]";
        out += m_string;
        if (m_stringOverflow)
            out.push_back('x'); // one byte past the bound, dropped as the original's were
    };
    const auto parameters = [this, &out] {
        out += "\x1b[";
        if (m_marker)
            out.push_back(m_marker);
        for (int i = 0; i < m_params.count; ++i) {
            if (m_params.values[i] >= 0)
                out += std::to_string(m_params.values[i]);
            // Every parameter but one still being written was ended by its separator.
            if (i + 1 < m_params.count || !m_paramStarted)
                out.push_back(m_params.hasSubParameter(i) ? ':' : ';');
        }
    };
    switch (m_state) {
    case State::ground:
        break;
    case State::escape:
        out += "\x1b";
        break;
    case State::escapeIntermediate:
        out += "\x1b";
        out.push_back(m_intermediate);
        if (m_tooManyIntermediates)
            out.push_back(' ');
        break;
    case State::csiEntry:
        out += "\x1b[";
        break;
    case State::csiParam:
        parameters();
        break;
    case State::csiIntermediate:
        parameters();
        out.push_back(m_intermediate);
        if (m_tooManyIntermediates)
            out.push_back(' ');
        break;
    case State::csiIgnore:
        out += "\x1b[0<"; // what follows is read to its final byte and dropped
        break;
    case State::oscString:
    case State::ignoredString:
        string(m_state);
        break;
    case State::stringEscape:
        string(m_stringState);
        out += "\x1b";
        break;
    }
    return out;
}

void TerminalParser::feed(const char *data, std::size_t length)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const auto *end = p + length;
    while (p < end) {
        if (m_state == State::ground && m_utf8Needed == 0) {
            const unsigned char *start = p;
            p = printableRunEnd(p, end);
            if (p > start) {
                m_handler.printAscii(reinterpret_cast<const char *>(start), std::size_t(p - start));
                continue;
            }
            const unsigned char c = *p++;
            if (c >= 0x80)
                utf8Byte(c);
            else
                byte(c);
            continue;
        }
        if (m_state == State::csiParam || m_state == State::csiEntry) {
            p = csiParameters(p, end);
            if (p == end)
                break;
        }
        const unsigned char c = *p++;
        if (m_state == State::ground)
            utf8Byte(c);
        else
            byte(c);
    }
}

// The parameters are most of a control sequence's bytes (colours above all): digits and
// separators are read here in one loop rather than one call per byte.
const unsigned char *TerminalParser::csiParameters(const unsigned char *p, const unsigned char *end)
{
    while (p < end) {
        const unsigned char c = *p;
        if (c >= '0' && c <= '9')
            paramDigit(c);
        else if (c == ';' || c == ':')
            paramSeparator(c);
        else
            break;
        m_state = State::csiParam;
        ++p;
    }
    return p;
}

inline void TerminalParser::paramDigit(unsigned char c)
{
    if (!m_paramStarted) {
        if (m_params.count >= kMaxParams)
            return; // parameters past the bound are read and dropped
        m_params.values[m_params.count++] = -1;
        m_paramStarted = true;
    }
    int &v = m_params.values[m_params.count - 1];
    v = std::min(kMaxParamValue, (v < 0 ? 0 : v) * 10 + (c - '0'));
}

inline void TerminalParser::paramSeparator(unsigned char c)
{
    if (!m_paramStarted && m_params.count < kMaxParams)
        m_params.values[m_params.count++] = -1;
    if (c == ':' && m_params.count > 0 && m_params.count <= 32)
        m_params.subParameter |= 1u << (m_params.count - 1);
    m_paramStarted = false;
}

void TerminalParser::flushBadUtf8()
{
    m_utf8Needed = 0;
    m_handler.print(0xFFFD);
}

void TerminalParser::utf8Byte(unsigned char c)
{
    if (m_utf8Needed > 0) {
        if (c >= m_utf8Low && c <= m_utf8High) {
            m_codePoint = (m_codePoint << 6) | (c & 0x3F);
            m_utf8Low = 0x80;
            m_utf8High = 0xBF;
            if (--m_utf8Needed == 0)
                m_handler.print(m_codePoint);
            return;
        }
        // The sequence so far is one replacement; this byte starts afresh.
        flushBadUtf8();
    }
    if (c < 0x80) {
        byte(c);
        return;
    }
    m_utf8Low = 0x80;
    m_utf8High = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        m_utf8Length = 2;
        m_utf8Needed = 1;
        m_codePoint = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        m_utf8Length = 3;
        m_utf8Needed = 2;
        m_codePoint = c & 0x0F;
        if (c == 0xE0)
            m_utf8Low = 0xA0; // no overlong forms
        else if (c == 0xED)
            m_utf8High = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        m_utf8Length = 4;
        m_utf8Needed = 3;
        m_codePoint = c & 0x07;
        if (c == 0xF0)
            m_utf8Low = 0x90;
        else if (c == 0xF4)
            m_utf8High = 0x8F; // nothing past U+10FFFF
    } else {
        m_handler.print(0xFFFD);
    }
}

void TerminalParser::startCsi()
{
    m_state = State::csiEntry;
    m_params.count = 0;
    m_params.subParameter = 0;
    m_paramStarted = false;
    m_marker = 0;
    m_intermediate = 0;
    m_tooManyIntermediates = false;
}

void TerminalParser::dispatchCsi(char final)
{
    m_state = State::ground;
    if (!m_tooManyIntermediates)
        m_handler.csi(m_marker, m_params, m_intermediate, final);
}

void TerminalParser::endString(bool bellEnded)
{
    if (m_stringState == State::oscString)
        m_handler.osc(m_string, !m_stringOverflow, bellEnded);
    m_string.clear();
    m_stringState = State::ground;
}

void TerminalParser::byte(unsigned char c)
{
    if (m_state == State::ground) {
        if (c == 0x1b) {
            m_state = State::escape;
            m_intermediate = 0;
            m_tooManyIntermediates = false;
        } else if (c < 0x20) {
            if (c != 0x18 && c != 0x1a)
                m_handler.execute(c);
        } else if (c < 0x7f) {
            const char text = char(c);
            m_handler.printAscii(&text, 1);
        }
        return;
    }

    if (m_state == State::oscString || m_state == State::ignoredString) {
        if (c == 0x1b) {
            m_stringState = m_state;
            m_state = State::stringEscape;
        } else if (c == 0x18 || c == 0x1a) {
            m_string.clear();
            m_state = State::ground;
        } else if (c == 0x07 && m_state == State::oscString) {
            m_stringState = State::oscString;
            endString(true);
            m_state = State::ground;
        } else if (m_state == State::oscString && c >= 0x20) {
            if (m_string.size() < kMaxStringBytes)
                m_string.push_back(char(c));
            else
                m_stringOverflow = true;
        }
        return;
    }

    if (m_state == State::stringEscape) {
        endString();
        m_state = State::ground;
        if (c != '\\') {
            // Any other sequence ends the string and starts itself.
            m_state = State::escape;
            m_intermediate = 0;
            m_tooManyIntermediates = false;
            byte(c);
        }
        return;
    }

    // Inside an escape or control sequence.
    if (c == 0x18 || c == 0x1a) {
        m_state = State::ground;
        return;
    }
    if (c == 0x1b) {
        m_state = State::escape;
        m_intermediate = 0;
        m_tooManyIntermediates = false;
        return;
    }
    if (c < 0x20) {
        m_handler.execute(c);
        return;
    }
    if (c == 0x7f)
        return;
    if (c >= 0x80) {
        m_state = State::ground;
        utf8Byte(c);
        return;
    }

    switch (m_state) {
    case State::escape:
        if (c <= 0x2f) {
            m_intermediate = char(c);
            m_state = State::escapeIntermediate;
        } else if (c == '[') {
            startCsi();
        } else if (c == ']') {
            m_string.clear();
            m_stringOverflow = false;
            m_state = State::oscString;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
            m_state = State::ignoredString;
        } else {
            m_state = State::ground;
            m_handler.escape(0, char(c));
        }
        break;
    case State::escapeIntermediate:
        if (c <= 0x2f) {
            m_tooManyIntermediates = true;
        } else {
            m_state = State::ground;
            if (!m_tooManyIntermediates)
                m_handler.escape(m_intermediate, char(c));
        }
        break;
    case State::csiEntry:
        if (c >= '<' && c <= '?') {
            m_marker = char(c);
            m_state = State::csiParam;
            break;
        }
        m_state = State::csiParam;
        [[fallthrough]];
    case State::csiParam:
        if (c >= '0' && c <= '9') {
            paramDigit(c);
        } else if (c == ';' || c == ':') {
            paramSeparator(c);
        } else if (c <= 0x2f) {
            m_intermediate = char(c);
            m_state = State::csiIntermediate;
        } else if (c <= 0x3f) {
            m_state = State::csiIgnore;
        } else {
            dispatchCsi(char(c));
        }
        break;
    case State::csiIntermediate:
        if (c <= 0x2f)
            m_tooManyIntermediates = true;
        else if (c <= 0x3f)
            m_state = State::csiIgnore;
        else
            dispatchCsi(char(c));
        break;
    case State::csiIgnore:
        if (c >= 0x40)
            m_state = State::ground;
        break;
    default:
        m_state = State::ground;
        break;
    }
}
