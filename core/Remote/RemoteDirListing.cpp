#include "Remote/RemoteDirListing.h"

#include "Agent/Catalog/ModelIdentifierRules.h"
#include "Remote/RemoteCommand.h"

#include <QCollator>

#include <algorithm>

namespace {
const QString kPwdMarker = QStringLiteral("quorvane-pwd:");
const QString kErrorMarker = QStringLiteral("quorvane-error:");

QString enterLine(const QString &directory)
{
    return QStringLiteral("cd -- ") + RemoteCommand::directoryWord(directory)
           + QStringLiteral(" 2>/dev/null || { echo quorvane-error:cannot-open; exit 0; }");
}
}

QString RemoteDirListing::listScript(const QString &directory)
{
    // One line per name: a folder named with a line feed came out of ls as two lines, a
    // folder that did not exist and a second name cut from the first, and a path with one
    // printed a marker naming another folder, which "Choose This Folder" then returned.
    // A carriage return that ends a name does the same: the reader takes CR LF for a line
    // end, so the marker of "a<CR>" named "a". Such names are left out and such a path is
    // not entered (the "/" keeps a line feed that ends the path, which $(...) would drop).
    // zsh, the usual login shell, would stop at a "*" that matches nothing, the other
    // shells keep it as text; its echo reads backslashes in the path as escapes, so the
    // marker is printed by printf.
    return enterLine(directory)
           + QStringLiteral("\np=$(pwd -P; echo /); p=${p%?/}; case \"$p\" in *'\n'*|*'\r') echo quorvane-error:cannot-open; exit 0;; esac"
                            "\nprintf 'quorvane-pwd:%s\\n' \"$p\""
                            "\nsetopt nullglob 2>/dev/null"
                            "\nfor d in *; do [ -d \"$d\" ] && [ ! -L \"$d\" ] || continue; "
                            "case \"$d\" in *'\n'*|*'\r') continue;; esac; printf '%s/\\n' \"$d\"; done");
}

QString RemoteDirListing::makeDirectoryScript(const QString &parent, const QString &name)
{
    const QString word = RemoteCommand::quote(name);
    // "cd -" goes back to the folder the shell was in before, "--" or not: a folder named
    // "-" was made, and the browser moved to the login shell's first folder instead.
    return enterLine(parent) + QStringLiteral("\nmkdir -- ") + word
           + QStringLiteral(" 2>&1 || { echo quorvane-error:mkdir-failed; exit 0; }\ncd -- ./") + word
           + QStringLiteral(" && printf 'quorvane-pwd:%s\\n' \"$(pwd -P)\"");
}

std::optional<RemoteDirListing::Listing> RemoteDirListing::parse(const QString &output)
{
    QString text = output;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return std::nullopt;
    // The scripts print one marker, before any listing; the lines after it are the
    // host's folder names, and a folder may be named like a marker.
    qsizetype marker = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(kErrorMarker))
            return std::nullopt;
        if (lines[i].startsWith(kPwdMarker)) {
            marker = i;
            break;
        }
    }
    if (marker < 0)
        return std::nullopt;
    Listing listing;
    listing.path = lines[marker].mid(kPwdMarker.size());
    if (!listing.path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    for (qsizetype i = marker + 1; i < lines.size(); ++i) {
        if (!lines[i].endsWith(QLatin1Char('/')))
            continue;
        const QString name = lines[i].chopped(1);
        if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
            continue;
        listing.directories << name;
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(listing.directories.begin(), listing.directories.end(),
                     [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    return listing;
}

std::optional<QString> RemoteDirListing::validFolderName(const QString &name)
{
    const QString trimmed = ModelIdentifierRules::trimSpacesAndTabs(name);
    // A carriage return at the end is refused as a line feed is: the new folder's path
    // line would end in CR LF, read as a line end, and the browser would move to the
    // folder named without it.
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
        || trimmed.contains(QLatin1Char('/')) || trimmed.contains(QLatin1Char('\n'))
        || trimmed.endsWith(QLatin1Char('\r')))
        return std::nullopt;
    return trimmed;
}
