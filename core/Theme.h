#pragma once
// The application palette's fixed colours, each created once on first use and shared.

class QColor;
class QFont;

namespace Theme {
const QColor &accent(); // sRGB (255, 149, 0): Claude Code, the download icon
const QColor &green();  // sRGB (52, 199, 89): Codex
const QColor &violet(); // sRGB (175, 82, 222): Grok
const QColor &cyan();   // sRGB (50, 212, 222): the shell, the terminal and shield icons
const QColor &yellow(); // sRGB (255, 204, 0): the crown icon
const QColor &text1();  // white at 85 % opacity: titles
const QColor &red();    // sRGB (255, 59, 48): usage above 90 %
const QColor &text2();  // white at 70 % opacity: secondary text, the session icon
const QColor &text3();  // white at 35 % opacity: captions
const QColor &surface3(); // sRGB (51, 51, 51): borders of floating panels

// The terminal font at a size in points (device-independent pixels): the font named in
// the settings, else the first installed programmer font of a fixed list, else the
// system's monospaced font. Reads the settings on every call.
QFont terminalFont(double size);
}
