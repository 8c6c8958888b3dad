#pragma once
// The fonts and plain-text labels the windows build their rows from: the monospaced
// system font at a size and weight, and labels that never read their text as markup.

#include <QFont>

#include <functional>

class QColor;
class QLabel;
class QMenu;
class QString;
class QWidget;

namespace WindowText {
QFont monospaced(int pixelSize, QFont::Weight weight = QFont::Normal);
QLabel *label(const QString &text, const QFont &font, const QColor &colour, QWidget *parent = nullptr);
// An empty centred label in the monospaced system font at a point size, for the empty
// views' titles and details.
QLabel *centredLabel(int points, QFont::Weight weight, const QColor &colour, QWidget *parent);
// The same, wrapping its text at `width` and showing at most `maxLines` lines of it. It
// takes the whole height its lines need also when a layout gives it less width than the
// layout's own (a centred column wider than the label).
QLabel *centredWrappingLabel(int points, QFont::Weight weight, const QColor &colour, int width, int maxLines,
                             QWidget *parent);
void setTextColour(QWidget *widget, const QColor &colour);
// A tooltip that shows `text` as it stands, blanks and line breaks kept: Qt reads a
// tooltip that looks like markup as markup, and names from outside (sessions, branches,
// hosts, paths) may look like it.
QString plainToolTip(const QString &text);
// A menu item's text that shows `text` as it stands: in an item "&" marks a shortcut
// letter and a tab starts the right-hand column, so "&" is doubled and tabs and line
// breaks become one blank.
QString plainMenuText(const QString &text);
// A menu taller than the screen scrolls in one column. The desktop style lays it out in
// columns side by side instead, and past the screen's width those cannot be reached with
// the pointer: hundreds of branches or sessions hid most of them, the current one too.
void scrollWhenTall(QMenu *menu);
void setBackground(QWidget *widget, const QColor &colour);
// Escape puts a window away, as a Linux desktop's dialogs do: `cancel`, the window's own
// way of cancelling, runs wherever the focus is inside it.
void cancelOnEscape(QWidget *window, std::function<void()> cancel);
}
