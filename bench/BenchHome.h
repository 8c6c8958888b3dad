#pragma once
// A temporary HOME with a private runtime folder for a bench that runs our executable as
// a child: set before anything reads a per-user path, removed when the bench ends.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

struct BenchHome
{
    QTemporaryDir home;

    BenchHome()
    {
        ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
        const QString run = home.path() + QStringLiteral("/run");
        QDir().mkpath(run);
        QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(run).constData(), 1);
    }

    // The executable named on the command line, else the one built beside the benches.
    // Call once the application object exists.
    static QByteArray executable(int argc, char **argv)
    {
        return QFile::encodeName(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                          : QCoreApplication::applicationDirPath() + QStringLiteral("/../app/quorvane"));
    }
};
