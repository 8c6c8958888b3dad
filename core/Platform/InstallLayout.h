#pragma once
// The per-user installation: every build in "<data>/versions/<version>/quorvane", the one
// that starts in "<data>/current" (a relative link to its version folder), and the
// command "~/.local/bin/quorvane" pointing through "current". The version folder that
// holds the running executable stands for the application's bundle: a build running
// from anywhere else (a build tree, a package) is not part of the layout.

#include <QString>

#include <optional>

class InstallLayout
{
public:
    // `runningExecutable` stands in for /proc/self/exe when given.
    explicit InstallLayout(const QString &dataDir, const QString &runningExecutable = QString());
    // The running build flavour's data folder and this process's executable.
    static InstallLayout current();

    static constexpr const char *executableName = "quorvane";

    QString dataDir() const { return m_dataDir; }
    QString versionsDir() const;
    QString versionDir(const QString &version) const;
    QString currentLink() const;
    QString rollbackDir() const;
    // "~/.local/bin/quorvane".
    static QString userCommandPath();

    // The version folder the running executable lies in, or none when it runs from
    // anywhere else.
    std::optional<QString> runningVersionDir() const;
    // The version folder "current" names, or none when it is missing or not a link
    // into versions/.
    std::optional<QString> currentVersion() const;

    // Points "current" at versions/<version> by renaming a new link over it, so a start
    // at any moment finds either the old or the new build. Fails on an unsafe version
    // text or a version folder without the executable.
    bool switchCurrent(const QString &version, QString *error = nullptr) const;
    // Creates the user's command link when nothing stands at its place; an existing file
    // or link (another install, the owner's own) is left alone. True when the link is ours
    // afterwards.
    bool linkUserCommand(QString *error = nullptr) const;

    // A version text becomes part of a path only when it is a plain name:
    // [0-9A-Za-z._-]+ and neither "." nor "..".
    static bool isSafeVersionText(const QString &version);

private:
    QString m_dataDir;
    QString m_runningExecutable;
};
