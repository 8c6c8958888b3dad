#pragma once
// The crown journal: which conversations a project's crown has had, so the owner can pick
// one to resume. The crown lifecycle installs the journal that writes the file; until
// then no journal is opened and nothing is recorded.

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

class CrownSessionJournal
{
public:
    using Opener = std::function<std::unique_ptr<CrownSessionJournal>(const QString &path)>;

    virtual ~CrownSessionJournal() = default;

    virtual QString path() const = 0;
    // Adds the conversation unless it is recorded already, and writes the file.
    virtual void record(const QString &sessionID, const QString &projectDir, const QDateTime &createdAt) = 0;

    // "crown_sessions.json" in the configuration folder.
    static QString defaultPath();
    // The journal on path; null while none is installed. Main thread.
    static std::unique_ptr<CrownSessionJournal> open(const QString &path);
    static void install(Opener opener);
};
