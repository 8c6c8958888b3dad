/*
 * Lays out an installation in a test folder and follows the fake builds started from it through a
 * record file. The constructor exports that file's path, child processes inherit it, and
 * runningPids() works out from the lines who still runs. A version has to be added before it can
 * be started or saved. The destructor kills whatever the record still lists.
 */
#pragma once
// A per-user installation in a temporary folder, with the fake build copied in as each
// version, and the fake builds it started ended when the fixture goes.

#include "Platform/InstallLayout.h"
#include "TestHome.h"
#include "Updates/QRVNRollbackStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>

struct RollbackFixture
{
    QString data;
    QString record;

    explicit RollbackFixture(const QString &name)
    {
        data = TestHome::makeDir(name) + QStringLiteral("/Quorvane");
        QDir().mkpath(data + QStringLiteral("/versions"));
        // Beside the data folder rather than in it, so a test that lists the installation's
        // entries does not meet it.
        record = data + QStringLiteral("/../record.txt");
        // The variable belongs to the whole process: with two fixtures alive, builds started later
        // report to the newer one.
        qputenv("QRVN_FAKE_BUILD_RECORD", QFile::encodeName(record));
    }
    ~RollbackFixture()
    {
        for (const qint64 pid : runningPids())
            ::kill(pid_t(pid), SIGKILL);
    }

    QString executable(const QString &version) const
    {
        return data + QStringLiteral("/versions/") + version + QStringLiteral("/quorvane");
    }
    void addVersion(const QString &version) const
    {
        QDir().mkpath(data + QStringLiteral("/versions/") + version);
        // QFile::copy does not overwrite, so a version added twice needs the old file gone.
        QFile::remove(executable(version));
        QVERIFY(QFile::copy(QStringLiteral(QRVN_FAKE_BUILD), executable(version)));
        QFile::setPermissions(executable(version), QFile::permissions(executable(version)) | QFile::ExeUser);
    }
    InstallLayout layoutRunning(const QString &version) const { return InstallLayout(data, executable(version)); }
    QRVNRollbackStore store(const QString &version, const QString &prefs = QString(),
                            const QString &script = QString()) const
    {
        return QRVNRollbackStore(layoutRunning(version),
                                 QRVNRollbackStore::RunningBuild{version, QStringLiteral("0"),
                                                                 QStringLiteral("com.tolquast.quorvane"), prefs},
                                 script.isEmpty() ? QString::fromLatin1(QRVNRollbackStore::defaultScriptResource)
                                                  : script);
    }
    QString rollbackDir() const { return data + QStringLiteral("/Rollback"); }

    QStringList recordLines() const
    {
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Started and not yet terminated.
    QList<qint64> runningPids() const
    {
        QList<qint64> pids;
        for (const QString &line : recordLines()) {
            // A line is a word, a pid and a path. "started 12", "started 15", "terminated 12"
            // leaves 15.
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.size() < 2)
                continue;
            if (words.first() == QLatin1String("started"))
                pids << words.at(1).toLongLong();
            else
                pids.removeAll(words.at(1).toLongLong());
        }
        return pids;
    }
    // Starts a version the way the owner's launch would, and waits for its record line.
    qint64 start(const QString &version) const
    {
        qint64 pid = 0;
        QProcess::startDetached(executable(version), {}, QString(), &pid);
        // QTRY_VERIFY returns without a value on failure, which this function may not do; the
        // lambda takes that return.
        [&] { QTRY_VERIFY(runningPids().contains(pid)); }();
        return pid;
    }
};
