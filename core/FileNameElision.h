#pragma once
// A file name cut to a width in a tab: the start of the name, "…", and the end of the
// name with its extension, so that "QRVNTerminalPaneTabs.cpp" becomes
// "QRVNTermin…abs.cpp" (or, narrower, "QRVNT….cpp") rather than losing what kind of
// file it is. Cuts fall between user-perceived characters.

#include <QString>

class QFontMetrics;

namespace FileNameElision {
// The extension with its dot (".cpp"), empty when the name has none: a leading dot
// (".bashrc") or an ending dot is no extension, nor is a suffix over 10 characters or
// with a blank in it.
QString extension(const QString &name);
// `name` whole when it fits `width` (pixels in `metrics`), else cut as above; when not
// even one character, "…" and the extension fit, the end is cut off instead.
QString elided(const QString &name, const QFontMetrics &metrics, int width);
}
