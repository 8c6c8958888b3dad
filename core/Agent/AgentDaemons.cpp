#include "Agent/AgentDaemons.h"

#include <algorithm>

bool AgentDaemons::endsWithItsTab(const QList<QByteArray> &argv)
{
    // Codex runs as a native binary or through its node launcher; either way a word names
    // the codex executable and another asks for the app server.
    const bool codex = std::any_of(argv.cbegin(), argv.cend(), [](const QByteArray &word) {
        const QByteArray name = word.mid(word.lastIndexOf('/') + 1);
        return name == "codex" || name.startsWith("codex-") || name == "codex.js";
    });
    return codex && argv.contains(QByteArrayLiteral("app-server"));
}
