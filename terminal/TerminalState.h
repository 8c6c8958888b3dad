#pragma once
// What a terminal's input means: the cursor, pen, modes, character sets, margins, tab
// stops, saved cursors and titles, acting on the screen for each action the parser cuts
// from the byte stream, and the replies the program's queries are owed.

#include "TerminalParser.h"
#include "TerminalScreen.h"
#include "TerminalUnicode.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TerminalModes;

class TerminalState : public TerminalParser::Handler
{
public:
    // Told as they happen, on the caller's thread.
    struct Events
    {
        std::function<void(bool visible)> cursorVisibility;
        std::function<void(bool active)> alternateScreen;
        std::function<void(const QString &title)> title;
        std::function<void(const QString &path)> currentDirectory;
        std::function<void()> bell;
        // OSC 52 with text to copy (tmux's copy mode sends its selection this way).
        std::function<void(const QString &text)> clipboard;
        // The colour drawn for a slot the program asks about (0-255 the palette, then
        // kForegroundSlot, kBackgroundSlot, kCursorSlot) as 0xRRGGBB; none leaves the
        // question unanswered.
        std::function<std::optional<std::uint32_t>(int slot)> drawnColor;
    };
    static constexpr int kForegroundSlot = 256;
    static constexpr int kBackgroundSlot = 257;
    static constexpr int kCursorSlot = 258;
    // 0 block, 1 underline, 2 bar (TerminalCursorShape's order).
    enum class CursorShape : std::uint8_t { block, underline, bar };

    TerminalState(TerminalScreen &screen, TerminalModes &modes);

    void setEvents(Events events) { m_events = std::move(events); }
    // Answers owed to the program since the last call.
    std::string takeReplies() { return std::exchange(m_replies, {}); }

    TerminalPosition cursor() const { return m_cursor; }
    CursorShape cursorShape() const { return m_cursorShape; }
    // 'B' (ASCII) or '0' (line drawing) for G0 to G3, and which of G0 and G1 is in use.
    char charset(int slot) const { return m_charsets[slot & 3]; }
    int shiftedCharset() const { return m_shift; }
    // The cursor stands after the last column: the next character starts a new line.
    bool isWrapPending() const { return m_pendingWrap; }
    // What the next character is written with.
    const TerminalPen &pen() const { return m_pen; }
    // The scroll region's rows [top, bottom); the whole screen when none is set.
    int scrollTop() const { return m_top; }
    int scrollBottom() const { return m_bottom; }
    const QString &title() const { return m_title; }
    void resize(int columns, int rows);

    void printAscii(const char *text, std::size_t length) override;
    void print(char32_t codePoint) override;
    void execute(unsigned char control) override;
    void escape(char intermediate, char final) override;
    void csi(char marker, const TerminalParser::Params &params, char intermediate, char final) override;
    void osc(const std::string &payload, bool complete, bool bellEnded) override;

private:
    struct SavedCursor
    {
        TerminalPosition position;
        TerminalPen pen;
        bool origin = false;
        bool pendingWrap = false;
        char charsets[4] = {'B', 'B', 'B', 'B'};
        int shift = 0;
    };

    void printGlyph(char32_t codePoint, std::uint8_t props);
    void joinCluster(char32_t codePoint, std::uint8_t props);
    bool attachBeforeCursor(char32_t codePoint, std::uint8_t props);
    void wrapLine();
    void lineFeed();
    void reverseIndex();
    void carriageReturn();
    void moveTo(int column, int row);
    void tabForward(int count);
    void tabBackward(int count);
    void eraseInDisplay(int mode);
    void eraseInLine(int mode);
    void repeatLast(int count);
    void selectGraphicRendition(const TerminalParser::Params &params);
    void setPrivateMode(int mode, bool set);
    void setAlternateScreen(bool on, bool saveCursor);
    void saveCursor();
    void restoreCursor();
    void fullReset();
    void softReset();
    void resetTabs(int from);
    void reply(const std::string &bytes) { m_replies += bytes; }
    void replyColor(const std::string &name, int slot, bool bellEnded);
    void setCursorVisible(bool visible);
    int top() const { return m_top; }
    int bottom() const { return m_bottom; }

    TerminalScreen &m_screen;
    TerminalModes &m_modes;
    Events m_events;
    std::string m_replies;

    TerminalPosition m_cursor;
    bool m_pendingWrap = false;
    TerminalPen m_pen;
    int m_top = 0;
    int m_bottom = 0; // exclusive
    std::vector<bool> m_tabs;
    char m_charsets[4] = {'B', 'B', 'B', 'B'};
    int m_shift = 0; // GL is G0 or G1 (SI / SO)
    SavedCursor m_saved[2]; // normal and alternate screen
    SavedCursor m_savedFor1049;
    CursorShape m_cursorShape = CursorShape::block;
    bool m_cursorVisible = true;
    QString m_title;
    std::vector<QString> m_titleStack;

    // The cell written last and the cluster being built in it, so a mark or joiner that
    // arrives later (even in the next chunk) joins it. Anything but printing ends it.
    bool m_lastCellValid = false;
    TerminalPosition m_lastCell;
    TerminalUnicode::ClusterState m_cluster;
    std::u32string m_clusterPoints;
    char32_t m_lastGraphic = 0; // for REP; none until something is printed
};
