#pragma once
// The text that decides whether the tab strip is rebuilt: the active index, the selected
// file, every session's fields that its tab shows (hidden ones too) and every open file
// with its dirty flag. Usage, model and the like are left out, so they never rebuild it.

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class Session;

namespace TabStripSignature {
QString of(const QList<Session *> &sessions, qint64 activeIndex, const std::optional<QString> &selectedFile,
           const QStringList &openFiles, const std::function<bool(const QString &path)> &isDirty);
// A plain session's name as its tab shows it: over 22 characters (grapheme clusters), the
// first 11, "…" and the last 10.
QString shownName(const QString &name);
}
