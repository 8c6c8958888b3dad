#pragma once
// The application palette's fixed colours, each created once on first use and shared,
// the stable colour of a git branch, and the terminal font.

#include <QRgba64>
#include <QtGlobal>

class QByteArray;
class QColor;
class QFont;
class QPalette;
class QStyle;
class QString;
template<typename T> class QList;

namespace Theme {
const QColor &bg();       // sRGB (13, 13, 13): window backgrounds
const QColor &surface1(); // sRGB (26, 26, 26): panels
const QColor &surface2(); // sRGB (38, 38, 38)
const QColor &text1();  // white at 85 % opacity: primary text
const QColor &red();    // sRGB (255, 59, 48)
const QColor &selected();       // sRGB (255, 165, 0) at 35 % opacity
const QColor &selectedBorder(); // sRGB (255, 165, 0) at 60 % opacity
const QColor &accent(); // sRGB (255, 149, 0): Claude Code, the download icon
const QColor &green();  // sRGB (52, 199, 89): Codex
const QColor &violet(); // sRGB (175, 82, 222): Grok
const QColor &cyan();   // sRGB (50, 212, 222): the shell, the terminal and shield icons
const QColor &yellow(); // sRGB (255, 204, 0): the crown icon
const QColor &text2();  // white at 70 % opacity: secondary text, the session icon
const QColor &text3();  // white at 35 % opacity: captions
const QColor &surface3(); // sRGB (51, 51, 51): borders of floating panels
// The pane's pop-up menus (hidden sessions, all tabs): made for the window's dark
// surfaces rather than the style's light menu.
QString popupMenuStyleSheet();

// The application's dark palette, and its style: Fusion with check boxes and radio buttons
// that show their outline on the dark surfaces. The caller owns the style.
QPalette applicationPalette();
QStyle *makeApplicationStyle();

// The terminal font at a size in points (device-independent pixels): the font named in
// the settings, else the first installed programmer font of a fixed list, else the
// system's monospaced font. Reads the settings on every call.
QFont terminalFont(double size);

// Eight colours a branch name is hashed onto.
const QList<QColor> &branchPalette();
// 64-bit FNV-1a over the UTF-8 bytes: the same name gets the same colour in every run.
quint64 branchHash(const QByteArray &utf8);
const QColor &branchColor(const QString &branch);

// A colour as the terminal engine's 16-bit channels: sRGB, each component clamped to
// 0...1 (extended-range colours included) and truncated, alpha opaque.
QRgba64 terminalEngineColor(const QColor &colour);
}
