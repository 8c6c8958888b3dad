#include "LaunchHousekeeping.h"

#include "Agent/Providers/CrownScratch.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/TerminalTrace.h"
#include "Platform/AtomicFile.h"
#include "Platform/ProcessScan.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUuid>

#include <thread>

void LaunchHousekeeping::start()
{
    // The folders may hold many large files.
    std::thread([] { run(); }).detach();
}

void LaunchHousekeeping::run()
{
    PTYTrace::pruneOldLogs(QDateTime::currentDateTimeUtc(), 3 * 24 * 3600.0);

    // Everything in the configuration folder is ours; the defaults file sits beside other
    // programs' files, so only its own temporaries are matched there.
    int removed = AtomicFile::removeStaleTemporaries(ProductIdentity::current().configDirPath(),
                                                     AtomicFile::staleTemporaryAgeSeconds, std::nullopt, 2);
    const QFileInfo defaultsFile(UserDefaults::standard().filePath());
    removed += AtomicFile::removeStaleTemporaries(defaultsFile.path(), AtomicFile::staleTemporaryAgeSeconds,
                                                  defaultsFile.fileName());

    // A crashed run never discarded its sessions' scratch files, which hold the control
    // token. Sessions still running (in host mode, another instance or as survivors)
    // carry their id in their environment; every other session's files go.
    QSet<QUuid> live;
    for (const QString &value : ProcessScan::environmentValues("QRVN_SESSION_ID")) {
        const QUuid id = QUuid::fromString(value);
        if (!id.isNull())
            live.insert(id);
    }
    const int scratch = CrownScratch::discardStale(live);
    if (removed > 0 || scratch > 0)
        Diag::log(DiagLevel::info, QStringLiteral("stale_files_removed"), QStringLiteral("App"),
                  QStringLiteral("files left by an interrupted run were removed"),
                  {{QStringLiteral("temporary"), QString::number(removed)},
                   {QStringLiteral("scratch"), QString::number(scratch)}});
}

std::optional<QString> LaunchHousekeeping::takeSettingsDamageNotice(UserDefaults &defaults)
{
    const QString key = QLatin1String(UserDefaults::keptAsideKey);
    const std::optional<QString> aside = defaults.stringValue(key);
    if (!aside)
        return std::nullopt;
    defaults.remove(key);
    return QStringLiteral("Your settings file could not be read, so every setting was reset to its default. "
                          "The damaged file was kept at %1.")
        .arg(*aside);
}
