#pragma once
// Helpers the provider tests share: real parsers (python3's tomllib and json.tool), real
// shells, and small files with given modes.

#include "Agent/Providers/CrownSpec.h"
#include "DiagEvents.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <optional>
#include <sys/stat.h>

namespace AgentFixtures {
// How many events of the kind this process has recorded so far.
inline int eventCount(const QString &kind)
{
    return int(DiagEvents::ofKind(kind).size());
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline Run run(const QString &program, const QStringList &args, const QByteArray &input = {},
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForStarted(30000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// The TOML document as python3's tomllib reads it (as JSON), or absent when it refuses it.
inline std::optional<QJsonObject> parseToml(const QString &toml)
{
    const Run r = run(QStringLiteral("python3"),
                      {QStringLiteral("-c"),
                       QStringLiteral("import tomllib,json,sys; "
                                      "print(json.dumps(tomllib.loads(sys.stdin.read())))")},
                      toml.toUtf8());
    if (r.exitCode != 0)
        return std::nullopt;
    return QJsonDocument::fromJson(r.out).object();
}

// Whether python3 -m json.tool accepts the text as JSON.
inline bool jsonToolAccepts(const QString &json)
{
    return run(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("json.tool")},
               json.toUtf8())
               .exitCode
           == 0;
}

inline bool writeFile(const QString &path, const QByteArray &data, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(data);
    file.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

inline QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline int modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

inline CrownSpec crownSpec(const QString &bridgeCommand = QStringLiteral("/opt/app/quorvane"))
{
    CrownSpec spec;
    spec.serverName = QStringLiteral("quorvane");
    spec.bridgeCommand = bridgeCommand;
    spec.sessionID = QUuid::createUuid();
    spec.bridgeArgs = {QStringLiteral("mcp-bridge"), QStringLiteral("--session"),
                       spec.sessionID.toString(QUuid::WithoutBraces).toUpper()};
    spec.bridgeEnv = {{QStringLiteral("QRVN_ORCH_SOCK"), QStringLiteral("/run/user/1/orch it's.sock")},
                      {QStringLiteral("QRVN_ORCH_TOKEN"), QStringLiteral("tok\"en/with'quote")}};
    spec.systemPrompt = QStringLiteral("Lead.\n\tDelegate \"all\" work to a/b.");
    spec.toolNames = {QStringLiteral("spawn"), QStringLiteral("status"), QStringLiteral("list"),
                      QStringLiteral("result"), QStringLiteral("say"), QStringLiteral("close"),
                      QStringLiteral("dismiss"), QStringLiteral("restore"), QStringLiteral("merge")};
    return spec;
}

// A fresh folder whose path holds a single quote and a blank, as a home called O'Neil might.
inline QString awkwardDir(const QString &name)
{
    return TestHome::makeDir(name + QStringLiteral(" O'Neil dir"));
}
}
