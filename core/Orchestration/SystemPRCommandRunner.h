#pragma once
// Runs the push and the pull-request command for a review: one command to its end, with
// no prompt that could stall it, within a time limit.

#include <QString>
#include <QStringList>

class PRCommandRunning
{
public:
    struct Run
    {
        qint32 status = -1;
        QString output; // standard output, then standard error, trimmed
    };
    virtual ~PRCommandRunning() = default;
    virtual Run run(const QString &executable, const QStringList &arguments, const QString &directory) const = 0;
};

class SystemPRCommandRunner : public PRCommandRunning
{
public:
    explicit SystemPRCommandRunner(double timeoutSeconds = 120)
        : m_timeoutSeconds(timeoutSeconds)
    {
    }
    Run run(const QString &executable, const QStringList &arguments, const QString &directory) const override;

private:
    double m_timeoutSeconds;
};
