#include "ModeDispatch.h"

ModeChoice ModeDispatch::choose(const QStringList &cliArgs)
{
    if (cliArgs.isEmpty())
        return {};
    static const std::pair<const char *, ProcessMode> table[] = {
        {"mcp-bridge", ProcessMode::mcpBridge}, {"host", ProcessMode::host},
        {"host-stop", ProcessMode::hostStop},   {"host-attach", ProcessMode::hostAttach},
        {"--rollback", ProcessMode::rollback},  {"rollback", ProcessMode::rollback},
    };
    const QString &first = cliArgs.first();
    for (const auto &[word, mode] : table) {
        if (first == QLatin1String(word))
            return {mode, cliArgs.mid(1)};
    }
    return {};
}
