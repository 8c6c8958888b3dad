#pragma once
// The colours of a terminal: background, text, cursor, selection and the sixteen palette
// colours, with the seven built-in themes. The chosen theme's name lives in the settings.

#include <QColor>
#include <QList>
#include <QString>

class TerminalEngineView;

struct TerminalTheme
{
    QString name;
    QColor background;
    QColor foreground;
    QColor cursor;
    QColor selection;
    // black, red, green, yellow, blue, magenta, cyan, white, then the bright variants
    QList<QColor> ansi;

    // Colours a terminal view; the palette only when it has exactly sixteen colours.
    void apply(TerminalEngineView &view) const;
};

namespace TerminalThemes {
const TerminalTheme &quorvane();
const QList<TerminalTheme> &all();
// The built-in theme of exactly that name, else quorvane.
const TerminalTheme &theme(const std::optional<QString> &name);
// The theme named in the settings, read anew on every call.
const TerminalTheme &current();
// Six hexadecimal digits as an opaque colour; black when they do not parse.
QColor hex(const QString &digits);
}
