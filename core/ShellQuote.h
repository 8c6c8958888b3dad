#pragma once
// POSIX shell quoting for every value we put into a shell line (launcher scripts, hooks,
// login-shell questions): the value becomes one word the shell takes literally.

#include <QString>
#include <QStringList>

namespace ShellQuote {
// 'text' with each ' written as '\'' ; the empty text gives ''.
QString word(const QString &text);
// For a command the owner reads and copies: the text as it is when plainly safe, else
// quoted (a folder's name may hold a space, "Quorvane 1").
QString readable(const QString &text);
// The words quoted one by one and joined by single spaces.
QString words(const QStringList &texts);
}
