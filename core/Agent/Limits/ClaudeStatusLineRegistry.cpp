#include "Agent/Limits/ClaudeStatusLineRegistry.h"

namespace {

class UnknownSessions final : public ClaudeStatusLineRegistry
{
public:
    void noteModelReply(const QUuid &) override {}
    ClaudeUsageSourceVerdict verdict(const QUuid &) const override
    {
        return {ClaudeUsageSourceVerdict::Source::transcript, QStringLiteral("no status line known")};
    }
};

std::shared_ptr<ClaudeStatusLineRegistry> &installed()
{
    static std::shared_ptr<ClaudeStatusLineRegistry> registry = std::make_shared<UnknownSessions>();
    return registry;
}

}

ClaudeStatusLineRegistry &ClaudeStatusLineRegistry::shared()
{
    return *installed();
}

void ClaudeStatusLineRegistry::install(std::shared_ptr<ClaudeStatusLineRegistry> registry)
{
    installed() = registry ? std::move(registry) : std::make_shared<UnknownSessions>();
}
