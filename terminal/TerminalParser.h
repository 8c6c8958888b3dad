#pragma once
// The byte-level parser of a terminal's input: UTF-8 and the DEC/ANSI escape-sequence
// state machine, with a fast path for runs of printable ASCII. It only cuts the stream
// into actions for its handler; what they mean is the terminal state's business. Every
// parameter count, number and string it keeps is bounded.

#include <cstddef>
#include <cstdint>
#include <string>

class TerminalParser
{
public:
    static constexpr int kMaxParams = 32;
    static constexpr int kMaxParamValue = 65535;
    // Longer control strings are consumed to their end but not kept.
    static constexpr std::size_t kMaxStringBytes = 4096;

    // The numbers of one control sequence. A parameter left out reads as -1.
    struct Params
    {
        int values[kMaxParams];
        int count = 0;
        // Bit i: parameter i is followed by ':' (its next value is a sub-parameter).
        std::uint32_t subParameter = 0;

        int value(int i, int fallback) const
        {
            return i < count && values[i] >= 0 ? values[i] : fallback;
        }
        // As value(), but 0 also reads as the fallback (cursor counts).
        int count1(int i) const
        {
            const int v = value(i, 1);
            return v == 0 ? 1 : v;
        }
        bool hasSubParameter(int i) const { return i < 32 && (subParameter >> i) & 1; }
    };

    class Handler
    {
    public:
        virtual ~Handler() = default;
        // A run of printable ASCII bytes (0x20-0x7E).
        virtual void printAscii(const char *text, std::size_t length) = 0;
        // One code point of other text (U+FFFD for malformed UTF-8).
        virtual void print(char32_t codePoint) = 0;
        // A C0 control other than ESC, CAN and SUB.
        virtual void execute(unsigned char control) = 0;
        // ESC, up to two intermediates, final.
        virtual void escape(char intermediate, char final) = 0;
        // CSI: private marker ('?', '>', '<', '=' or 0), parameters, one intermediate, final.
        virtual void csi(char marker, const Params &params, char intermediate, char final) = 0;
        // OSC payload (without its terminator); `complete` is false when it was cut at the bound.
        // `bellEnded`: it ended with BEL rather than ST, which an answer repeats.
        virtual void osc(const std::string &payload, bool complete, bool bellEnded) = 0;
    };

    explicit TerminalParser(Handler &handler);

    void feed(const char *data, std::size_t length);
    // Back to ground, dropping a half-read sequence or character.
    void reset();
    // The bytes that take a parser at ground to where this one stands: the part of a
    // sequence or character that the last feed cut off. Empty at ground. Another parser
    // fed these reads what follows as this one does.
    std::string pendingSequence() const;

private:
    enum class State : std::uint8_t {
        ground,
        escape,
        escapeIntermediate,
        csiEntry,
        csiParam,
        csiIntermediate,
        csiIgnore,
        oscString,
        ignoredString, // DCS, SOS, PM and APC: consumed to their end, never acted on
        stringEscape,  // ESC inside a control string: ST or a new sequence
    };

    void byte(unsigned char c);
    void paramDigit(unsigned char c);
    void paramSeparator(unsigned char c);
    const unsigned char *csiParameters(const unsigned char *p, const unsigned char *end);
    void utf8Byte(unsigned char c);
    void flushBadUtf8();
    void startCsi();
    void dispatchCsi(char final);
    void endString(bool bellEnded = false);

    Handler &m_handler;
    State m_state = State::ground;
    State m_stringState = State::ground; // the string an ESC interrupted
    // UTF-8: the code point so far, bytes still expected, and the range the next one must be in.
    char32_t m_codePoint = 0;
    int m_utf8Needed = 0;
    int m_utf8Length = 0; // of the whole character, its lead byte included
    unsigned char m_utf8Low = 0x80;
    unsigned char m_utf8High = 0xBF;

    Params m_params;
    bool m_paramStarted = false;
    char m_marker = 0;
    char m_intermediate = 0;
    bool m_tooManyIntermediates = false;
    std::string m_string;
    bool m_stringOverflow = false;
};
