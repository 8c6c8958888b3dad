/*
 * Sorts pasted text into an id the player can use. trackID tries videoID first and falls back to
 * mediaLink; both trim their input and answer nullopt for text they don't recognise. They share
 * the same host test, so a service link that yields no id is refused by mediaLink as well.
 */
#include "Player/YouTubeLink.h"

#include "GraphemeText.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

bool YouTubeLink::isValidID(const QString &text)
{
    // Eleven user-perceived characters: a letter with a combining mark is one character
    // and fails the class test below, as it should.
    if (GraphemeText::count(text) != 11)
        return false;
    for (const QChar c : text) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')))
            return false;
    }
    return true;
}

std::optional<QString> YouTubeLink::videoID(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Tested before URL parsing, because a bare id has no host and would be turned away below.
    if (isValidID(trimmed))
        return trimmed;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString host = url.host().toLower();
    const QString path = url.path();
    if (host.endsWith(QLatin1String(shortLinkDomain))) {
        // Drops the leading slash. The whole rest must be the id: "/abcdefghijk/" leaves 12
        // characters and fails.
        const QString id = path.mid(1);
        return isValidID(id) ? std::optional<QString>(id) : std::nullopt;
    }
    if (!host.endsWith(QLatin1String(mainDomain)))
        return std::nullopt;
    const QUrlQuery query(url);
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (name == QLatin1String("v")) {
            if (isValidID(value))
                return value;
            // Only the first "v" counts; if it is invalid, the path forms below still get their
            // turn.
            break;
        }
    }
    for (const char *prefix : {"/embed/", "/shorts/", "/v/"}) {
        const QLatin1String p(prefix);
        if (!path.startsWith(p))
            continue;
        // "/embed/abcdefghijk/x" leaves "abcdefghijk/x", whose first piece is the id.
        const QStringList pieces = path.mid(p.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString first = pieces.isEmpty() ? QString() : pieces.first();
        if (isValidID(first))
            return first;
    }
    return std::nullopt;
}

std::optional<QString> YouTubeLink::mediaLink(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    QString path;
    // Taken as a path without URL parsing, so "#" or "%" in a file name stays literal.
    if (trimmed.startsWith(QLatin1Char('/'))) {
        path = trimmed;
    } else {
        const QUrl url(trimmed, QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            // A service link without a valid id is a broken paste, not a media file.
            const QString host = url.host().toLower();
            if (host.isEmpty() || host.endsWith(QLatin1String(shortLinkDomain)) || host.endsWith(QLatin1String(mainDomain)))
                return std::nullopt;
            return trimmed;
        }
        if (scheme != QLatin1String("file") || !url.isLocalFile())
            return std::nullopt;
        path = url.toLocalFile();
    }
    const QFileInfo info(path);
    // A missing file or a directory fails isFile.
    if (!info.isAbsolute() || !info.isFile())
        return std::nullopt;
    // "/a/../b.mp3" becomes "/b.mp3", so such spellings share one id; symbolic links are not
    // resolved.
    return QDir::cleanPath(info.absoluteFilePath());
}

std::optional<QString> YouTubeLink::trackID(const QString &text)
{
    if (auto id = videoID(text))
        return id;
    return mediaLink(text);
}
