#pragma once
// Characters that a line of someone else's text (a tab name, a worker's file name or
// commit subject) must not carry as they are: shown raw, they start lines of their own or
// turn the text after them around.

namespace TextControls {
// Ends a line where it stands.
inline bool breaksLine(char32_t c)
{
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A line break, any other control character, or a bidi embedding, override or isolate mark.
inline bool breaksLayout(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069);
}
}
