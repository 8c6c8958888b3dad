#pragma once
// Stand-ins for a few system commands that log each start and then run the real one, for
// tests that check a script does not start a command per running process. Put dir()
// first on the PATH of the script's process.

#include "FakeTool.h"
#include "TestHome.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <memory>
#include <vector>

class CountedCommands
{
public:
    CountedCommands(const QString &name, const QStringList &commands)
        : m_dir(TestHome::makeDir(name))
        , m_log(m_dir + QStringLiteral("/starts.log"))
    {
        for (const QString &command : commands) {
            const QString real = QStandardPaths::findExecutable(command);
            FakeTool::write(m_dir + QLatin1Char('/') + command,
                            ("echo " + command.toUtf8() + " >>'" + m_log.toUtf8() + "'\nexec '" + real.toUtf8()
                             + "' \"$@\"\n"));
        }
    }

    QString dir() const { return m_dir; }
    QString path() const { return m_dir + QLatin1Char(':') + qEnvironmentVariable("PATH"); }

    // How many times the stand-ins were started.
    int starts() const
    {
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(file.readAll().count('\n'));
    }

    // Keeps `count` idle processes running until destroyed, so that a scan over /proc has
    // many to walk.
    void crowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
            process->waitForStarted();
            m_crowd.push_back(std::move(process));
        }
    }

    ~CountedCommands()
    {
        for (auto &process : m_crowd) {
            process->kill();
            process->waitForFinished();
        }
    }

private:
    QString m_dir;
    QString m_log;
    std::vector<std::unique_ptr<QProcess>> m_crowd;
};
