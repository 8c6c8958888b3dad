#pragma once
// The typed failure of a host operation and the way an operation answers later. The
// error's description is exactly the "error" text the client receives.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

class HostError
{
public:
    enum class Kind { badArgs, noProject, noSession, projectLocked, unknownOp, failed };

    static HostError badArgs(const QString &text) { return {Kind::badArgs, text}; }
    static HostError noProject(const QString &path) { return {Kind::noProject, path}; }
    // The session value exactly as the client sent it.
    static HostError noSession(const QString &sent) { return {Kind::noSession, sent}; }
    // The holder is the text read back from the project's lock file, when it could be.
    static HostError projectLocked(const QString &path, const std::optional<QString> &holder)
    {
        return {Kind::projectLocked, path, holder};
    }
    static HostError unknownOp(const QString &op) { return {Kind::unknownOp, op}; }
    static HostError failed(const QString &text) { return {Kind::failed, text}; }

    Kind kind() const { return m_kind; }
    QString description() const;

private:
    HostError(Kind kind, const QString &text, const std::optional<QString> &holder = std::nullopt)
        : m_kind(kind), m_text(text), m_holder(holder)
    {
    }

    Kind m_kind;
    QString m_text;
    std::optional<QString> m_holder;
};

// An operation that answers later. The server calls `work` at once on the main thread;
// the work calls its completion exactly once, from any thread, with the result object or
// the failure text. A completion whose client has gone sends nothing.
struct DeferredResponse
{
    using Outcome = std::variant<QJsonObject, HostError>;
    using Completion = std::function<void(const Outcome &)>;
    std::function<void(Completion)> work;
};

// What an operation answers: its result now, its failure, or a later answer.
using HostAnswer = std::variant<QJsonObject, HostError, DeferredResponse>;
