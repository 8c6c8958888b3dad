#pragma once
// The tools' error: its text becomes the "error" of the control socket's reply.

#include <QString>

class OrchestrationError
{
public:
    enum class Kind { sessionNotFound, badArgs, worktreeFailed, noWindow };

    static OrchestrationError sessionNotFound(const QString &id) { return {Kind::sessionNotFound, id}; }
    static OrchestrationError badArgs(const QString &reason) { return {Kind::badArgs, reason}; }
    static OrchestrationError worktreeFailed(const QString &reason) { return {Kind::worktreeFailed, reason}; }
    static OrchestrationError noWindow() { return {Kind::noWindow, {}}; }
    // An error of another layer, carried with its own text.
    static OrchestrationError other(const QString &text) { return {Kind::badArgs, text, true}; }

    Kind kind() const { return m_kind; }
    QString description() const
    {
        if (m_verbatim)
            return m_payload;
        switch (m_kind) {
        case Kind::sessionNotFound: return QStringLiteral("No session found with id ") + m_payload + QLatin1Char('.');
        case Kind::badArgs: return QStringLiteral("Bad arguments: ") + m_payload;
        case Kind::worktreeFailed: return QStringLiteral("Could not create worktree: ") + m_payload;
        case Kind::noWindow: break;
        }
        return QStringLiteral("No Quorvane project window is available.");
    }

private:
    OrchestrationError(Kind kind, const QString &payload, bool verbatim = false)
        : m_kind(kind), m_payload(payload), m_verbatim(verbatim)
    {
    }
    Kind m_kind;
    QString m_payload;
    bool m_verbatim;
};
