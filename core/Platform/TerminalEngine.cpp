#include "Platform/TerminalEngine.h"

#include "Platform/TerminalModes.h"
#include "Platform/TerminalScreen.h"

#include <QUrl>

#include <vterm.h>

#include <algorithm>

// libvterm's state layer parses and keeps the terminal's modes; the cells live in our
// TerminalScreen, because libvterm's own screen layer moves the whole grid on every
// scrolled line. DEC private modes that 0.1.4 keeps to itself are read by TerminalModes
// from the same bytes.
class TerminalEngine::Private
{
public:
    Private(TerminalEngine *q, int columns, int rows, int scrollbackLines)
        : q(q)
        , screen(columns, rows, scrollbackLines)
    {
        vt = vterm_new(rows, columns);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Private::onOutput, this);
        state = vterm_obtain_state(vt);
        static const VTermStateCallbacks callbacks = {
            &Private::onPutGlyph, &Private::onMoveCursor, &Private::onScrollRect, &Private::onMoveRect,
            &Private::onErase,    &Private::onInitPen,    &Private::onSetPenAttr, &Private::onSetTermProp,
            &Private::onBell,     &Private::onResize,     nullptr,
        };
        vterm_state_set_callbacks(state, &callbacks, this);
        static const VTermParserCallbacks fallbacks = {
            nullptr, nullptr, nullptr, nullptr, &Private::onOsc, nullptr, nullptr,
        };
        vterm_state_set_unrecognised_fallbacks(state, &fallbacks, this);
        vterm_state_reset(state, 1);
    }

    ~Private() { vterm_free(vt); }

    static Private *self(void *user) { return static_cast<Private *>(user); }

    static TerminalColor color(const VTermColor &c)
    {
        if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c))
            return {};
        if (VTERM_COLOR_IS_INDEXED(&c))
            return TerminalColor::indexed(c.indexed.idx);
        return TerminalColor::rgb(c.rgb.red, c.rgb.green, c.rgb.blue);
    }

    static void setStyle(TerminalPen &pen, std::uint16_t flag, bool on)
    {
        pen.style = on ? std::uint16_t(pen.style | flag) : std::uint16_t(pen.style & ~flag);
    }

    static int onPutGlyph(VTermGlyphInfo *info, VTermPos pos, void *user)
    {
        Private *d = self(user);
        int count = 0;
        while (count < VTERM_MAX_CHARS_PER_CELL && info->chars[count])
            ++count;
        if (count == 0)
            return 1;
        // An auto-wrap shows as a glyph at column 0 right after one that reached the right
        // edge, with no cursor movement reported in between.
        if (d->wrapPending && pos.col == 0 && pos.row > 0)
            d->screen.line(pos.row - 1).wrapped = true;
        const int width = std::max(1, info->width);
        d->screen.putGlyph(pos.row, pos.col, info->chars, count, width, d->pen);
        d->wrapPending = pos.col + width >= d->screen.columns();
        d->wrapAt = pos;
        return 1;
    }

    static int onMoveCursor(VTermPos pos, VTermPos, int, void *user)
    {
        Private *d = self(user);
        d->cursor = pos;
        if (d->wrapPending && (pos.row != d->wrapAt.row || pos.col != d->wrapAt.col))
            d->wrapPending = false;
        return 1;
    }

    static int onScrollRect(VTermRect rect, int downward, int rightward, void *user)
    {
        Private *d = self(user);
        d->screen.scrollRect(rect.start_row, rect.end_row, rect.start_col, rect.end_col, downward, rightward,
                             d->pen.background);
        return 1;
    }

    static int onMoveRect(VTermRect dest, VTermRect src, void *user)
    {
        self(user)->screen.moveRect(dest.start_row, dest.start_col, src.start_row, src.end_row, src.start_col,
                                    src.end_col);
        return 1;
    }

    static int onErase(VTermRect rect, int, void *user)
    {
        Private *d = self(user);
        d->screen.erase(rect.start_row, rect.end_row, rect.start_col, rect.end_col, d->pen.background);
        return 1;
    }

    static int onInitPen(void *user)
    {
        self(user)->pen = TerminalPen{};
        return 1;
    }

    static int onSetPenAttr(VTermAttr attr, VTermValue *val, void *user)
    {
        TerminalPen &pen = self(user)->pen;
        switch (attr) {
        case VTERM_ATTR_BOLD:
            setStyle(pen, TerminalStyle::bold, val->boolean);
            break;
        case VTERM_ATTR_UNDERLINE:
            setStyle(pen, TerminalStyle::underline, val->number != 0);
            break;
        case VTERM_ATTR_ITALIC:
            setStyle(pen, TerminalStyle::italic, val->boolean);
            break;
        case VTERM_ATTR_BLINK:
            setStyle(pen, TerminalStyle::blink, val->boolean);
            break;
        case VTERM_ATTR_REVERSE:
            setStyle(pen, TerminalStyle::inverse, val->boolean);
            break;
        case VTERM_ATTR_STRIKE:
            setStyle(pen, TerminalStyle::crossedOut, val->boolean);
            break;
        case VTERM_ATTR_FOREGROUND:
            pen.foreground = color(val->color);
            break;
        case VTERM_ATTR_BACKGROUND:
            pen.background = color(val->color);
            break;
        default:
            break;
        }
        return 1;
    }

    static int onSetTermProp(VTermProp prop, VTermValue *val, void *user)
    {
        Private *d = self(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE:
            if (d->cursorVisible != bool(val->boolean)) {
                d->cursorVisible = val->boolean;
                Q_EMIT d->q->cursorVisibilityChanged(d->cursorVisible);
            }
            break;
        case VTERM_PROP_ALTSCREEN:
            // Answering 1 makes libvterm clear the alternate screen as it is entered.
            if (d->screen.isAlternateActive() != bool(val->boolean)) {
                d->screen.setAlternateActive(val->boolean);
                Q_EMIT d->q->alternateScreenChanged(val->boolean);
            }
            break;
        case VTERM_PROP_CURSORSHAPE:
            d->cursorShape = val->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? TerminalCursorShape::underline
                           : val->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT  ? TerminalCursorShape::bar
                                                                             : TerminalCursorShape::block;
            break;
        case VTERM_PROP_TITLE:
            d->title = QString::fromUtf8(val->string);
            Q_EMIT d->q->titleChanged(d->title);
            break;
        default:
            break;
        }
        return 1;
    }

    static int onBell(void *user)
    {
        Q_EMIT self(user)->q->bell();
        return 1;
    }

    static int onResize(int rows, int cols, VTermPos *delta, void *user)
    {
        Private *d = self(user);
        const int moved = d->screen.resize(cols, rows, d->cursor.row);
        if (delta)
            delta->row += moved;
        d->wrapPending = false;
        return 1;
    }

    // OSC 7: the program's current directory as a file URL.
    static int onOsc(const char *command, size_t length, void *user)
    {
        const QByteArray text(command, qsizetype(length));
        if (!text.startsWith("7;"))
            return 0;
        const QUrl url(QString::fromUtf8(text.mid(2)));
        if (url.isLocalFile() || url.scheme() == QLatin1String("file"))
            Q_EMIT self(user)->q->currentDirectoryChanged(url.path());
        return 1;
    }

    static void onOutput(const char *s, size_t length, void *user)
    {
        self(user)->pending.append(s, qsizetype(length));
    }

    void flush(Origin origin)
    {
        if (pending.isEmpty())
            return;
        const QByteArray bytes = std::move(pending);
        pending.clear();
        if (handler)
            handler(bytes, origin);
    }

    TerminalEngine *q;
    VTerm *vt = nullptr;
    VTermState *state = nullptr;
    TerminalScreen screen;
    TerminalModes modes;
    TerminalPen pen;
    VTermPos cursor{0, 0};
    bool cursorVisible = true;
    TerminalCursorShape cursorShape = TerminalCursorShape::block;
    bool wrapPending = false;
    VTermPos wrapAt{0, 0};
    QString title;
    QByteArray pending;
    OutputHandler handler;
};

TerminalEngine::TerminalEngine(int columns, int rows, int scrollbackLines, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::max(1, columns), std::max(1, rows), scrollbackLines))
{
}

TerminalEngine::~TerminalEngine() = default;

void TerminalEngine::feed(const QByteArray &bytes)
{
    feed(bytes.constData(), bytes.size());
}

void TerminalEngine::feed(const char *data, qsizetype length)
{
    if (length <= 0)
        return;
    d->modes.scan(data, std::size_t(length));
    vterm_input_write(d->vt, data, std::size_t(length));
    d->flush(Origin::emulator);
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
    if (columns == d->screen.columns() && rows == d->screen.rows())
        return false;
    vterm_set_size(d->vt, rows, columns);
    VTermPos pos;
    vterm_state_get_cursorpos(d->state, &pos);
    d->cursor = pos;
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
    return d->cursor.col;
}

int TerminalEngine::cursorRow() const
{
    return d->cursor.row;
}

bool TerminalEngine::isCursorVisible() const
{
    return d->cursorVisible;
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
    return d->cursorShape;
}

TerminalMouseMode TerminalEngine::mouseMode() const
{
    return d->modes.mouseMode();
}

QString TerminalEngine::rowText(int row) const
{
    return d->screen.rowText(row);
}

QString TerminalEngine::title() const
{
    return d->title;
}

void TerminalEngine::setOutputHandler(OutputHandler handler)
{
    d->handler = std::move(handler);
}

void TerminalEngine::sendKey(TerminalKey key, int modifiers)
{
    VTermKey code = VTERM_KEY_NONE;
    switch (key) {
    case TerminalKey::enter: code = VTERM_KEY_ENTER; break;
    case TerminalKey::tab: code = VTERM_KEY_TAB; break;
    case TerminalKey::backspace: code = VTERM_KEY_BACKSPACE; break;
    case TerminalKey::escape: code = VTERM_KEY_ESCAPE; break;
    case TerminalKey::up: code = VTERM_KEY_UP; break;
    case TerminalKey::down: code = VTERM_KEY_DOWN; break;
    case TerminalKey::left: code = VTERM_KEY_LEFT; break;
    case TerminalKey::right: code = VTERM_KEY_RIGHT; break;
    case TerminalKey::insert: code = VTERM_KEY_INS; break;
    case TerminalKey::deleteKey: code = VTERM_KEY_DEL; break;
    case TerminalKey::home: code = VTERM_KEY_HOME; break;
    case TerminalKey::end: code = VTERM_KEY_END; break;
    case TerminalKey::pageUp: code = VTERM_KEY_PAGEUP; break;
    case TerminalKey::pageDown: code = VTERM_KEY_PAGEDOWN; break;
    default:
        code = VTermKey(VTERM_KEY_FUNCTION(1 + int(key) - int(TerminalKey::f1)));
        break;
    }
    vterm_keyboard_key(d->vt, code, VTermModifier(modifiers & 7));
    d->flush(Origin::view);
}

void TerminalEngine::sendCharacter(char32_t character, int modifiers)
{
    vterm_keyboard_unichar(d->vt, uint32_t(character), VTermModifier(modifiers & 7));
    d->flush(Origin::view);
}

void TerminalEngine::sendBytes(const QByteArray &bytes)
{
    d->pending += bytes;
    d->flush(Origin::view);
}

void TerminalEngine::sendText(const QString &text)
{
    sendBytes(text.toUtf8());
}

void TerminalEngine::paste(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\r\n", "\r");
    bytes.replace('\n', '\r');
    if (d->modes.bracketedPaste()) {
        // A pasted end marker would let the rest of the text run as typed commands.
        bytes.replace("\x1b[201~", "");
        bytes = "\x1b[200~" + bytes + "\x1b[201~";
    }
    sendBytes(bytes);
}

bool TerminalEngine::sendMouseButton(int button, bool pressed, int column, int row, int modifiers)
{
    const std::string report = d->modes.encodeMouseButton(button, pressed, std::clamp(column, 0, columns() - 1),
                                                          std::clamp(row, 0, rows() - 1), modifiers);
    if (report.empty())
        return false;
    d->pending.append(report.data(), qsizetype(report.size()));
    d->flush(Origin::emulator);
    return true;
}

bool TerminalEngine::sendMouseMotion(int button, int column, int row, int modifiers)
{
    const std::string report = d->modes.encodeMouseMotion(button, std::clamp(column, 0, columns() - 1),
                                                          std::clamp(row, 0, rows() - 1), modifiers);
    if (report.empty())
        return false;
    d->pending.append(report.data(), qsizetype(report.size()));
    d->flush(Origin::emulator);
    return true;
}

#include "moc_TerminalEngine.cpp"
