#pragma once
// A host updater's runner that answers each command by what it runs on the host: the
// test's scripted answer for that kind, else a healthy host's. Answers arrive later on
// the main thread, as real ones do; a held command waits until the test releases it.

#include "Platform/MainQueue.h"
#include "Remote/HostUpdater.h"

#include <QMap>
#include <QStringList>

#include <functional>

struct ScriptedHostCommandRunner : HostCommandRunner
{
    using Result = ProcessRunner::Result;

    // The fingerprint a healthy host's hello reports.
    QString fingerprint;
    // Answers by kind; the last answer of a list repeats.
    QMap<QString, QList<Result>> script;
    // Consulted first; none falls through to `script`.
    std::function<std::optional<Result>(const QString &kind, const HostInstallPlan::Command &)> answer;
    // Commands for which this says true wait in `held`.
    std::function<bool(const QString &kind, const HostInstallPlan::Command &)> hold;
    QList<std::function<void()>> held;
    QStringList ran;
    QList<HostInstallPlan::Command> commands;

    // Which of the plan's commands a command line is.
    static QString classify(const HostInstallPlan::Command &command)
    {
        if (command.executable.endsWith(QLatin1String("rsync")))
            return QStringLiteral("copy");
        const QString remote = command.arguments.value(command.arguments.size() - 1);
        const QList<std::pair<const char *, const char *>> marks{
            {"uname -m", "env"},         {"apt install rsync", "prepare"}, {"host-attach </dev/null", "check"},
            {"systemd-analyze", "unit"}, {"mv -T", "restart"},             {"\"op\":\"hello\"", "hello"},
            {"stale $", "stale"},        {"tail -n 40", "tail"}};
        for (const auto &[mark, name] : marks) {
            if (remote.contains(QLatin1String(mark)))
                return QLatin1String(name);
        }
        return QStringLiteral("?");
    }

    static Result ok(const QString &out = QString())
    {
        Result result;
        result.exitCode = 0;
        result.stdOut = out;
        return result;
    }
    static Result exited(int code, const QString &err = QString())
    {
        Result result;
        result.exitCode = code;
        result.stdErr = err;
        return result;
    }
    static Result timedOut()
    {
        Result result;
        result.exitCode = 15;
        result.timedOut = true;
        return result;
    }
    static QString hello(const QString &fingerprint)
    {
        return QStringLiteral(R"({"id":1,"ok":true,"result":{"protocol":1,"fingerprint":"%1"}})").arg(fingerprint)
               + QLatin1Char('\n');
    }

    void run(const HostInstallPlan::Command &command, std::function<void(const Result &)> completion) override
    {
        const QString kind = classify(command);
        ran << kind;
        commands << command;
        Result result;
        if (std::optional<Result> given = answer ? answer(kind, command) : std::nullopt)
            result = *given;
        else if (!script.value(kind).isEmpty())
            result = script[kind].size() > 1 ? script[kind].takeFirst() : script[kind].first();
        else if (kind == QLatin1String("env"))
            result = ok(QStringLiteral("/home/ann lee 1000 ") + HostInstallPlan::buildArch() + QStringLiteral(" 12\n"));
        else if (kind == QLatin1String("hello"))
            result = ok(hello(fingerprint));
        else if (kind == QLatin1String("tail"))
            result = ok(QStringLiteral("\n  host started\nhost stopped  \n"));
        else
            result = ok();
        auto deliver = [completion = std::move(completion), result] { completion(result); };
        if (hold && hold(kind, command))
            held << deliver;
        else
            MainQueue::async(std::move(deliver));
    }
};
