/*
 * Joins the parser, state, modes and screen into one emulator and carries bytes both ways. Program
 * output enters through feed(), which parses the whole chunk and then hands the state's collected
 * replies to the output handler. Keys, pastes and mouse events go the other way: they are encoded
 * by the modes the program has set and leave through the same handler, marked with their origin.
 * The state's callbacks emit the engine's signals directly, without queuing them. Queries read the
 * live parts, so their answers change with each feed or resize.
 */
#include "TerminalEngine.h"

#include "TerminalKeyEncoder.h"
#include "TerminalModes.h"
#include "TerminalParser.h"
#include "TerminalScreen.h"
#include "TerminalState.h"

#include <algorithm>

// The parser cuts the bytes into actions, the state acts on the screen; replies and
// notifications come back here to leave through the handler and the signals.
class TerminalEngine::Private
{
public:
    Private(TerminalEngine *q, int columns, int rows, int scrollbackLines)
        : screen(columns, rows, scrollbackLines)
        , state(screen, modes)
        , parser(state)
    {
        TerminalState::Events events;
        // The callbacks hold q and this as raw pointers. That works because the engine owns this
        // object, and the state that keeps the callbacks is a member of it.
        events.cursorVisibility = [q](bool visible) { Q_EMIT q->cursorVisibilityChanged(visible); };
        events.alternateScreen = [q](bool active) { Q_EMIT q->alternateScreenChanged(active); };
        events.title = [q](const QString &title) { Q_EMIT q->titleChanged(title); };
        events.currentDirectory = [q](const QString &path) { Q_EMIT q->currentDirectoryChanged(path); };
        events.bell = [q] { Q_EMIT q->bell(); };
        // The flag is read at each event, so a change applies from the next clipboard request on.
        // Refused text is dropped, not kept for later.
        events.clipboard = [this, q](const QString &text) {
            if (clipboardWritable)
                Q_EMIT q->clipboardWritten(text);
        };
        events.drawnColor = [this](int slot) -> std::optional<std::uint32_t> {
            if (!drawnColors)
                return std::nullopt;
            switch (slot) {
            case TerminalState::kForegroundSlot: return drawnColors->foreground;
            case TerminalState::kBackgroundSlot: return drawnColors->background;
            case TerminalState::kCursorSlot: return drawnColors->cursor;
            // Any other slot is taken as a palette index from 0 to 255. at() throws
            // std::out_of_range past that, and a negative slot turns into a huge index and throws
            // as well.
            default: return drawnColors->palette.at(std::size_t(slot));
            }
        };
        state.setEvents(std::move(events));
    }

    // Every byte towards the program passes through here. Without a handler the bytes are dropped,
    // not queued, so one set later does not receive them.
    void send(const QByteArray &bytes, Origin origin)
    {
        if (!bytes.isEmpty() && handler)
            handler(bytes, origin);
    }

    // The declaration order matters: the state is built on the screen and the modes, and the
    // parser on the state. Members are constructed in this order and destroyed in reverse, so each
    // one finds what it refers to alive.
    TerminalScreen screen;
    TerminalModes modes;
    TerminalState state;
    TerminalParser parser;
    OutputHandler handler;
    bool clipboardWritable = true;
    std::optional<DrawnColors> drawnColors;
};

// At least one column and one row keeps the range 0 to columns() - 1 valid for the clamps in the
// mouse methods.
TerminalEngine::TerminalEngine(int columns, int rows, int scrollbackLines, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::max(1, columns), std::max(1, rows), scrollbackLines))
{
}

TerminalEngine::~TerminalEngine() = default;

void TerminalEngine::setDrawnColors(const DrawnColors &colors)
{
    d->drawnColors = colors;
}

std::string TerminalEngine::pendingSequence() const
{
    return d->parser.pendingSequence();
}

void TerminalEngine::feed(const QByteArray &bytes)
{
    feed(bytes.constData(), bytes.size());
}

void TerminalEngine::feed(const char *data, qsizetype length)
{
    // Stops a negative length before the cast to std::size_t would make it enormous.
    if (length <= 0)
        return;
    d->parser.feed(data, std::size_t(length));
    // Taken once after parsing, so the answers to several queries in one chunk reach the handler
    // in a single call.
    const std::string replies = d->state.takeReplies();
    if (!replies.empty())
        d->send(QByteArray(replies.data(), qsizetype(replies.size())), Origin::emulator);
}

int TerminalEngine::columns() const
{
    return d->screen.columns();
}

int TerminalEngine::rows() const
{
    return d->screen.rows();
}

bool TerminalEngine::resize(int columns, int rows)
{
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    // Compared after clamping, so asking for 0 by 0 on a 1 by 1 grid counts as no change and emits
    // nothing.
    if (columns == d->screen.columns() && rows == d->screen.rows())
        return false;
    d->state.resize(columns, rows);
    // Emitted after the state has resized, with the clamped sizes and not the requested ones.
    Q_EMIT gridSizeChanged(columns, rows);
    return true;
}

const TerminalScreen &TerminalEngine::screen() const
{
    return d->screen;
}

const TerminalModes &TerminalEngine::modes() const
{
    return d->modes;
}

int TerminalEngine::cursorColumn() const
{
    return d->state.cursor().column;
}

int TerminalEngine::cursorRow() const
{
    return d->state.cursor().row;
}

bool TerminalEngine::isCursorVisible() const
{
    return d->modes.cursorVisible();
}

bool TerminalEngine::isAlternateScreenActive() const
{
    return d->screen.isAlternateActive();
}

bool TerminalEngine::isApplicationCursorMode() const
{
    return d->modes.applicationCursor();
}

bool TerminalEngine::isBracketedPasteMode() const
{
    return d->modes.bracketedPaste();
}

TerminalCursorShape TerminalEngine::cursorShape() const
{
    // The cast goes by number, so the state's values have to follow the enum's order: 0 block, 1
    // underline, 2 bar.
    return TerminalCursorShape(d->state.cursorShape());
}

char TerminalEngine::designatedCharset(int slot) const
{
    return d->state.charset(slot);
}

int TerminalEngine::shiftedCharset() const
{
    return d->state.shiftedCharset();
}

bool TerminalEngine::isWrapPending() const
{
    return d->state.isWrapPending();
}

TerminalPen TerminalEngine::pen() const
{
    return d->state.pen();
}

TerminalMouseMode TerminalEngine::mouseMode() const
{
    return d->modes.mouseMode();
}

int TerminalEngine::scrollRegionTop() const
{
    return d->state.scrollTop();
}

int TerminalEngine::scrollRegionBottom() const
{
    return d->state.scrollBottom();
}

QString TerminalEngine::rowText(int row) const
{
    return d->screen.rowText(row);
}

QStringList TerminalEngine::rowClusters(int row) const
{
    QStringList out;
    // A row outside the screen gives an empty list, while a blank row still gives an entry per
    // column.
    if (row < 0 || row >= rows())
        return out;
    const TerminalLine &line = d->screen.line(row);
    std::string utf8;
    for (int column = 0; column < columns(); ++column) {
        // A line can hold fewer cells than the grid has columns. The missing ones still get an
        // entry, so the list covers the full width.
        if (column >= int(line.cells.size())) {
            out << QString();
            continue;
        }
        const TerminalCell &cell = line.cells[std::size_t(column)];
        // The head of a wide character has already given its text. Skipping the tail makes the
        // list shorter than the grid: 80 columns with one wide character give 79 entries, so an
        // index into the list is not a column number.
        if (cell.span == TerminalCell::wideTail)
            continue;
        utf8.clear();
        d->screen.appendCellUtf8(utf8, cell.character);
        out << QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    }
    return out;
}

QString TerminalEngine::title() const
{
    return d->state.title();
}

void TerminalEngine::setOutputHandler(OutputHandler handler)
{
    // Replaces any earlier handler; an empty one makes send() drop the bytes.
    d->handler = std::move(handler);
}

void TerminalEngine::setClipboardWritable(bool writable)
{
    d->clipboardWritable = writable;
}

bool TerminalEngine::isClipboardWritable() const
{
    return d->clipboardWritable;
}

void TerminalEngine::sendKey(TerminalKey key, int modifiers)
{
    // The modes are read at the moment of the key press, so the same arrow key gives different
    // bytes once the program switches application cursor mode.
    d->send(TerminalKeyEncoder::key(key, modifiers, d->modes.applicationCursor(), d->modes.newlineMode()),
            Origin::view);
}

void TerminalEngine::sendCharacter(char32_t character, int modifiers)
{
    d->send(TerminalKeyEncoder::character(character, modifiers), Origin::view);
}

void TerminalEngine::sendBytes(const QByteArray &bytes)
{
    d->send(bytes, Origin::view);
}

void TerminalEngine::sendText(const QString &text)
{
    sendBytes(text.toUtf8());
}

void TerminalEngine::paste(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // Pairs go first; replacing single line feeds first would turn "\r\n" into "\r\r", two returns
    // for one line end. "a\r\nb\nc" becomes "a\rb\rc".
    bytes.replace("\r\n", "\r");
    bytes.replace('\n', '\r');
    if (d->modes.bracketedPaste()) {
        // A pasted end marker would let the rest of the text run as typed commands. One
        // pass is not enough: removing a marker can join the bytes around it into a new
        // one ("\e[20\e[201~1~"), so removal repeats until none is left.
        while (bytes.contains("\x1b[201~"))
            bytes.replace("\x1b[201~", "");
        // Added after the removal loop, which would otherwise take out this closing marker too.
        bytes = "\x1b[200~" + bytes + "\x1b[201~";
    }
    sendBytes(bytes);
}

bool TerminalEngine::sendMouseButton(int button, bool pressed, int column, int row, int modifiers)
{
    // A position outside the grid is reported as the nearest edge cell: with 80 columns, -3
    // becomes 0 and 85 becomes 79.
    const std::string report = d->modes.encodeMouseButton(button, pressed, std::clamp(column, 0, columns() - 1),
                                                          std::clamp(row, 0, rows() - 1), modifiers);
    if (report.empty())
        return false;
    d->send(QByteArray(report.data(), qsizetype(report.size())), Origin::emulator);
    return true;
}

bool TerminalEngine::sendFocus(bool focused)
{
    if (!d->modes.focusEvents())
        return false;
    d->send(focused ? QByteArray("\x1b[I") : QByteArray("\x1b[O"), Origin::emulator);
    return true;
}

bool TerminalEngine::sendMouseMotion(int button, int column, int row, int modifiers)
{
    // Clamped as for buttons, so a drag that leaves the grid keeps reporting cells along its edge.
    const std::string report = d->modes.encodeMouseMotion(button, std::clamp(column, 0, columns() - 1),
                                                          std::clamp(row, 0, rows() - 1), modifiers);
    if (report.empty())
        return false;
    d->send(QByteArray(report.data(), qsizetype(report.size())), Origin::emulator);
    return true;
}

#include "moc_TerminalEngine.cpp"
