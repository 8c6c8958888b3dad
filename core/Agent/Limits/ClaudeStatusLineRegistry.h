#pragma once
// Which source a Claude Code session's model and usage come from: its status line once a
// document arrived, else its transcript for a grace period after the first model reply,
// else the account service. The limits layer installs the registry that keeps this; until
// then the installed one knows no session, and every session reads from its transcript.

#include <QString>
#include <QUuid>

#include <memory>

struct ClaudeUsageSourceVerdict
{
    enum class Source { statusLine, transcript, legacyService };
    Source source = Source::transcript;
    QString reason;
};

class ClaudeStatusLineRegistry
{
public:
    virtual ~ClaudeStatusLineRegistry() = default;

    // Callable from any thread.
    virtual void noteModelReply(const QUuid &sessionID) = 0;
    virtual ClaudeUsageSourceVerdict verdict(const QUuid &sessionID) const = 0;

    static ClaudeStatusLineRegistry &shared();
    // Replaces the shared registry (null: back to the one that knows no session). Set it
    // before sessions start; the registry itself is thread-safe, the switch is not.
    static void install(std::shared_ptr<ClaudeStatusLineRegistry> registry);
};
