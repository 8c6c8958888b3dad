#pragma once
// How host mode is installed or updated on another machine, as plain values: every
// command the updater runs there, in order, with its time-out, the systemd user unit it
// writes, and the readers of what those commands print. Runs nothing itself.
//
// On the host the application's data folder APP keeps every build in
// APP/versions/<name>/quorvane and starts APP/current/quorvane. A new build is copied
// beside the earlier ones and checked before "current" switches to it, so a half-copied
// or unloadable build never runs and the replaced one stays for a rollback.

#include "Remote/RemoteHost.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct HostInstallPlan
{
    struct Environment
    {
        QString home;
        qint64 uid = 0;
        QString arch;      // as `uname -m` prints it
        QString osVersion; // VERSION_ID of /etc/os-release, else `uname -r`
        bool operator==(const Environment &other) const = default;
    };
    struct Payload
    {
        QString executablePath; // the build copied (this process's executable)
        QString version;        // its version text
        QString fingerprint;    // its build fingerprint
        bool operator==(const Payload &other) const = default;
    };
    struct Command
    {
        QString executable;
        QStringList arguments;
        double timeout = 30;
        QString refusal; // set when the host entry must not reach a command line
        bool operator==(const Command &other) const = default;
    };
    struct Step
    {
        QString title;
        Command command;
        bool operator==(const Step &other) const = default;
    };

    RemoteHost host;
    Environment environment;
    Payload payload;
    QString unitTemplate; // with "__BIN__" (inside double quotes) and "__LOG__"
    QString bundleId;     // names the unit: <bundleId>.host.service
    QString localHome;    // expands "~" in the entry's key path

    // The index of the restart among `steps()`.
    static constexpr int restartStepIndex = 4;

    // The data folder on the host, "~" expanded against the far home, trailing "/" dropped.
    QString remoteApp() const;
    QString versionName() const;         // the folder under versions/ this build goes to
    QString newExecutable() const;       // APP/versions/<name>/quorvane
    QString currentExecutable() const;   // APP/current/quorvane
    QString logPath() const;             // host mode's log on the host
    QString unitName() const;            // <bundleId>.host.service
    QString unitPath() const;            // ~/.config/systemd/user/<unitName>
    std::optional<QString> validationError() const;

    // The unit with `binary` as the executable it starts.
    QString unit(const QString &binary) const;
    // The remote-shell string of rsync's "-e".
    QString rsyncShell() const;

    Command copyCommand() const;
    Command helloCommand() const;
    Command staleAppCommand() const;
    Command restartCommand() const;
    Command logTailCommand() const;
    QList<Step> steps() const;

    static Command environmentCommand(const RemoteHost &host, const QString &home);
    static std::optional<Environment> parseEnvironment(const QString &output);
    static QList<qint64> parseStalePIDs(const QString &output);
    // The template filled in: each value escaped for a unit file's quoted word.
    static QString renderUnit(const QString &unitTemplate, const QString &binary, const QString &log);
    // The CPU this build runs on, as `uname -m` would name it ("aarch64" reads "arm64").
    static QString buildArch();
    static QString normalisedArch(const QString &unameMachine);
    // Lines at every line-break character, empty ones dropped.
    static QStringList lines(const QString &text);

    bool operator==(const HostInstallPlan &other) const = default;

private:
    Command ssh(const QString &remoteCommand, double timeout) const;
};
