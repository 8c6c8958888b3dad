#pragma once
// A crown journal that records its calls instead of writing a file; install() puts one
// in place for every path until the guard it returns is dropped.

#include "CrownSessionJournal.h"

#include <QList>

#include <memory>

class RecordingCrownJournal final : public CrownSessionJournal
{
public:
    struct Call
    {
        QString path;
        QString sessionID;
        QString projectDir;
    };

    RecordingCrownJournal(QString path, QList<Call> *calls) : m_path(std::move(path)), m_calls(calls) {}
    QString path() const override { return m_path; }
    void record(const QString &sessionID, const QString &projectDir, const QDateTime &) override
    {
        m_calls->append({m_path, sessionID, projectDir});
    }

    // Every journal opened from now on records into calls.
    static std::shared_ptr<void> install(QList<Call> *calls)
    {
        CrownSessionJournal::install([calls](const QString &path) {
            return std::make_unique<RecordingCrownJournal>(path, calls);
        });
        return std::shared_ptr<void>(nullptr, [](void *) { CrownSessionJournal::install({}); });
    }

private:
    QString m_path;
    QList<Call> *m_calls;
};
