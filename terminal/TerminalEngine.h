#pragma once
// One terminal emulator without a display: parses the program's output into its screen
// and scrollback, keeps the program's modes, and encodes keys, pastes and mouse events
// into the bytes a program expects. Views draw it and host mode snapshots it; it never
// touches a widget or the child process.

#include <QObject>
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TerminalModes;
class TerminalScreen;
struct TerminalPen;
enum class TerminalMouseMode : std::uint8_t;

// DECSCUSR: the cursor's shape as the program asked for it.
enum class TerminalCursorShape : std::uint8_t { block, underline, bar };

enum class TerminalKey {
    enter, tab, backspace, escape,
    up, down, left, right,
    insert, deleteKey, home, end, pageUp, pageDown,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};

// Bit values as xterm adds them to its modifier parameter: 1 shift, 2 alt (meta), 4 control.
namespace TerminalModifier {
enum : int { none = 0, shift = 1, alt = 2, control = 4 };
}

class TerminalEngine : public QObject
{
    Q_OBJECT
public:
    // Who produced bytes going towards the program: the emulator itself (answers to
    // queries, mouse reports) or the view (keys, paste, typed text). The origin is
    // known from the call that produced the bytes, never guessed from their content.
    enum class Origin { emulator, view };
    using OutputHandler = std::function<void(const QByteArray &bytes, Origin origin)>;

    static constexpr int kDefaultScrollbackLines = 10000;

    TerminalEngine(int columns, int rows, int scrollbackLines = kDefaultScrollbackLines,
                   QObject *parent = nullptr);
    ~TerminalEngine() override;

    // Parses program output. Replies the emulator owes the program reach the output
    // handler once the whole chunk is parsed.
    void feed(const QByteArray &bytes);
    void feed(const char *data, qsizetype length);

    int columns() const;
    int rows() const;
    // Resizes the grid; false when it already has that size. Emits gridSizeChanged.
    bool resize(int columns, int rows);

    const TerminalScreen &screen() const;
    const TerminalModes &modes() const;
    // Cursor on the visible screen, 0-based.
    int cursorColumn() const;
    int cursorRow() const;
    bool isCursorVisible() const;
    TerminalCursorShape cursorShape() const;
    // The character set designated to G0 to G3: 'B' for ASCII, '0' for line drawing.
    char designatedCharset(int slot) const;
    // 0 while G0 is in use, 1 after a shift out to G1.
    int shiftedCharset() const;
    // The last column was just written: the cursor shows on it, but the next character
    // goes to the start of the next line.
    bool isWrapPending() const;
    // The colours and style the next character is written with.
    TerminalPen pen() const;
    // The start of a sequence or character the output so far broke off in (a chunk of a
    // program's output can end anywhere); empty between sequences. Replayed into another
    // terminal, it reads the rest of the output as this one does.
    std::string pendingSequence() const;
    bool isAlternateScreenActive() const;
    bool isApplicationCursorMode() const;
    bool isBracketedPasteMode() const;
    TerminalMouseMode mouseMode() const;
    // The scroll region's rows [top, bottom), 0-based; the whole screen when none is set.
    int scrollRegionTop() const;
    int scrollRegionBottom() const;
    QString rowText(int row) const;
    // The text of each cell of a visible row, left to right: a whole grapheme cluster per
    // cell (a wide one once, for its first column), "" for a cell never written.
    QStringList rowClusters(int row) const;
    QString title() const;

    // Exactly one consumer (the terminal view) routes these bytes; called synchronously
    // after the call that produced them.
    void setOutputHandler(OutputHandler handler);

    // Whether the program may set the clipboard (OSC 52); on by default. A program that is
    // kept away from the owner's display must not reach the clipboard through its terminal.
    void setClipboardWritable(bool writable);
    bool isClipboardWritable() const;

    // The colours the terminal is drawn with, 0xRRGGBB, told to a program that asks for
    // them (OSC 10, 11, 12 and 4 with "?"): editors choose their light or dark colours by
    // the answer. Such questions go unanswered until a view sets them.
    struct DrawnColors
    {
        std::uint32_t foreground = 0;
        std::uint32_t background = 0;
        std::uint32_t cursor = 0;
        std::array<std::uint32_t, 256> palette{};
        friend bool operator==(const DrawnColors &, const DrawnColors &) = default;
    };
    void setDrawnColors(const DrawnColors &colors);

    // View-originated input.
    void sendKey(TerminalKey key, int modifiers = TerminalModifier::none);
    void sendCharacter(char32_t character, int modifiers = TerminalModifier::none);
    void sendBytes(const QByteArray &bytes);
    void sendText(const QString &text);
    // Line ends become carriage returns, and the text is wrapped in the bracketed-paste
    // markers when the program switched that mode on.
    void paste(const QString &text);

    // Emulator-originated: a mouse report in the program's protocol; false when the
    // program tracks no mouse (nothing is sent).
    bool sendMouseButton(int button, bool pressed, int column, int row,
                         int modifiers = TerminalModifier::none);
    // Emulator-originated: a motion report (button 0 = none held); false when the
    // program's tracking mode does not ask for this motion.
    bool sendMouseMotion(int button, int column, int row, int modifiers = TerminalModifier::none);
    // Emulator-originated: the terminal gained or lost the keyboard focus, told only to a
    // program that asked for it (mode 1004); false when nothing was sent.
    bool sendFocus(bool focused);

Q_SIGNALS:
    void cursorVisibilityChanged(bool visible);
    void alternateScreenChanged(bool active);
    void gridSizeChanged(int columns, int rows);
    void titleChanged(const QString &title);
    void currentDirectoryChanged(const QString &path);
    void bell();
    // The program set the clipboard (OSC 52).
    void clipboardWritten(const QString &text);

private:
    class Private;
    std::unique_ptr<Private> d;
};
