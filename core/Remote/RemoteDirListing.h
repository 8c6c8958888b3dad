#pragma once
// The folder browser's remote side: the scripts that list a folder's sub-folders and make
// a new folder on a host, and the parser of what they print. Success is told by the
// output's marker line, never by the exit code.

#include <QString>
#include <QStringList>

#include <optional>

namespace RemoteDirListing {
struct Listing
{
    QString path;            // physical, absolute
    QStringList directories; // names without the trailing "/", sorted
    bool operator==(const Listing &other) const = default;
};

QString listScript(const QString &directory);
// `name` must have passed validFolderName.
QString makeDirectoryScript(const QString &parent, const QString &name);
// None for every failure: an error marker, no marker, a relative path, no output.
std::optional<Listing> parse(const QString &output);
// The trimmed name, or none when it is empty, "." or "..", or holds "/" or a line feed.
std::optional<QString> validFolderName(const QString &name);
}
