#include "Agent/Providers/LoginShellScript.h"

#include "Agent/Providers/LoginShell.h"
#include "Platform/UserHome.h"

#include <QDir>

std::optional<QString> LoginShellScript::overridePath(const std::optional<QString> &override)
{
    if (!override)
        return std::nullopt;
    QString path = override->trimmed();
    if (path.isEmpty())
        return std::nullopt;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = UserHome::path() + path.mid(1);
    return path;
}

ProcessRunner::Result LoginShellScript::run(const QString &script, const ProcessRunner::Environment &extraEnv,
                                            double timeoutSeconds)
{
    ProcessRunner::Environment env = ProcessRunner::currentEnvironment();
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    return LoginShell::runScript(script, true, env, timeoutSeconds);
}
