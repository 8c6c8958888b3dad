/*
 * Offers, on a first run, to copy the settings files of one application flavour into the folder of
 * another. offerIfNeeded goes through its conditions, asks, records that the question was put and
 * then calls copySettings, which takes its names from migratableFiles. The source is only read,
 * and a name already taken at the destination is left as it is. The same name filter serves the
 * count in the question and the copying, so both follow one rule.
 */
#include "Onboarding/ConfigMigration.h"

#include "Diagnostics/Diag.h"
#include "Platform/SystemLog.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {
// A list of what may be copied, so a file of another name stays behind by default.
// "sessions_a.json" passes, "sessions_a.json.bak" does not.
bool isMigratableName(const QString &name)
{
    return name == QLatin1String("projects.json") || name == QLatin1String("toolkit.json")
        || name == QLatin1String("watchdogs.json")
        || (name.startsWith(QLatin1String("sessions_")) && name.endsWith(QLatin1String(".json")));
}

// Something stands at `path`, a dangling link included: never written over.
bool anythingAt(const QString &path)
{
    // lstat examines the link itself; stat would follow a dangling link and report that nothing is
    // there.
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Our own launch makes the configuration folder (diagnostics, locks) before the offer, so
// the folder alone does not say this flavour ran before; its settings files do.
bool hasRunBefore(const QString &destination)
{
    for (const QString &name : {QStringLiteral("projects.json"), QStringLiteral("toolkit.json"),
                                QStringLiteral("watchdogs.json")}) {
        if (anythingAt(destination + QLatin1Char('/') + name))
            return true;
    }
    // The System filter makes Qt list dangling links and special files as well, in keeping with
    // the lstat check above.
    const QStringList sessions = QDir(destination).entryList({QStringLiteral("sessions_*.json")},
                                                             QDir::AllEntries | QDir::Hidden | QDir::System);
    return !sessions.isEmpty();
}

QString alertText(const ProductIdentity &identity, const ProductIdentity &source, qsizetype count)
{
    const QString &s = source.appName;
    return QStringLiteral("This is the first run of ") + identity.appName + QStringLiteral(", and it starts empty. ") + s
        + QStringLiteral(" is installed on this computer with ") + QString::number(count) + QStringLiteral(" settings file")
        + (count == 1 ? QString() : QStringLiteral("s"))
        + QStringLiteral(" — your projects, toolkit commands, watchdogs and saved session layouts.\n\n"
                         "They can be copied across. ")
        + s
        + QStringLiteral(" is not changed in any way: nothing there is moved, rewritten or removed, and the two apps keep "
                         "separate settings from here on. Running state — the orchestration socket and its token — is "
                         "deliberately left behind.");
}

// QFile::copy refuses to replace an existing file, so a target that appears after the caller's
// check ends as an error and is not overwritten.
std::optional<QString> copyWithQFile(const QString &from, const QString &to)
{
    QFile source(from);
    if (source.copy(to))
        return std::nullopt;
    return source.errorString();
}
}

// Returns bare file names, not paths, in sorted order; a folder that does not exist gives an empty
// list.
QStringList ConfigMigration::migratableFiles(const QString &dir)
{
    QStringList names;
    const QDir folder(dir);
    if (!folder.exists())
        return names;
    for (const QString &name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!isMigratableName(name))
            continue;
        // A regular file, or a link to one: reading a named pipe or a device under a
        // settings name would wait for good, with the launch behind it.
        const QFileInfo info(folder.filePath(name));
        if (info.exists() && info.isFile())
            names << name;
    }
    std::sort(names.begin(), names.end());
    return names;
}

QStringList ConfigMigration::copySettings(const QString &from, const QString &to, CopyFile copy)
{
    // An empty function selects the plain file copy.
    if (!copy)
        copy = copyWithQFile;
    QStringList copied;
    const QStringList names = migratableFiles(from);
    // Leaves before the folder is made, so a source without settings creates nothing at the
    // destination.
    if (names.isEmpty())
        return copied;
    // A failure here shows as each copy failing below.
    QDir().mkpath(to);
    // Set before the first file arrives, and also on a folder that already existed: only the owner
    // can list or enter it.
    QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString &name : names) {
        const QString target = to + QLatin1Char('/') + name;
        // Skipped names are missing from the result, which holds only what this call copied.
        if (anythingAt(target))
            continue;
        // One failure is logged and the remaining files are still tried, so the result can be
        // shorter than the list of names.
        if (const std::optional<QString> error = copy(from + QLatin1Char('/') + name, target)) {
            Diag::log(DiagLevel::warning, QStringLiteral("config_migration_failed"), QStringLiteral("Migration"),
                      QStringLiteral("could not copy a settings file: ") + *error, {{QStringLiteral("file"), name}});
            continue;
        }
        copied << name;
    }
    return copied;
}

// The early returns record no decision, so a launch that finds no source settings leaves the offer
// open for a later one. They run from the stored decision to the folder contents, and the dialog
// is built only once there is at least one file to copy.
void ConfigMigration::offerIfNeeded(const ProductIdentity &identity, const ProductIdentity &source,
                                    const std::optional<QString> &sourceDir,
                                    const std::optional<QString> &destinationDir, Present present)
{
    const QString from = sourceDir.value_or(source.configDirPath());
    const QString to = destinationDir.value_or(identity.configDirPath());
    UserDefaults &defaults = UserDefaults::standard();
    if (defaults.boolValue(QLatin1String(decidedKey)).value_or(false))
        return;
    // With one folder for both, each target would be its own source.
    if (from == to)
        return;
    if (hasRunBefore(to))
        return;
    if (!QFileInfo(from).isDir())
        return;
    const QStringList names = migratableFiles(from);
    if (names.isEmpty())
        return;

    DialogPresenter::Alert alert;
    alert.message = QStringLiteral("Bring your settings over from ") + source.appName + QLatin1Char('?');
    alert.informativeText = alertText(identity, source, names.size());
    alert.buttons = QStringList{QStringLiteral("Copy Settings from ") + source.appName, QStringLiteral("Start Fresh")};
    // A caller's present function takes the place of the real dialog and must return the index of
    // the chosen button.
    const int answer = present ? present(alert) : DialogPresenter::shared().runAlert(alert);

    // Recorded for either answer and ahead of the copying, so the question is not put again even
    // if copying is cut short.
    defaults.setValue(QLatin1String(decidedKey), true);
    // Button 0 is the copy button; a different answer copies nothing.
    if (answer != 0)
        return;
    const QStringList copied = copySettings(from, to);
    SystemLog::write(SystemLog::Level::Info, QStringLiteral("Migration"),
                     QStringLiteral("[migration] copied ") + QString::number(copied.size())
                         + QStringLiteral(" settings file(s) from ") + from);
}
