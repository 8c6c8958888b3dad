// The host protocol's decision operations: their argument checks, and the review diff a
// client reads before it answers a merge.

#include "Host/HostDecisions.h"
#include "Host/HostRuntime.h"
#include "Platform/MainQueue.h"
#include "WorktreeManager.h"

#include <QPointer>
#include <QThreadPool>

namespace {
// Oldest first; a merge already being carried out is still listed, marked "in_flight".
HostAnswer decisionsList(const HostDecisions &decisions)
{
    // Every project's: a "project" argument is not read.
    return QJsonObject{{QStringLiteral("decisions"), decisions.list()}};
}

// "accepted" means the answer was taken, not that the merge is done: an approved merge runs on the
// thread pool, and its outcome follows as a "decision.resolved" event.
HostAnswer decisionResolve(HostDecisions &decisions, const QJsonObject &args)
{
    const QJsonValue id = args.value(QStringLiteral("decision"));
    const QJsonValue approve = args.value(QStringLiteral("approve"));
    // "approve" must be a real boolean. A missing value, 1 or "true" is refused instead of being
    // read as a decline.
    if (!id.isString() || !approve.isBool())
        return HostError::badArgs(QStringLiteral("'decision' and 'approve' are required"));
    // Optional: anything but a boolean counts as true.
    const QJsonValue cleanup = args.value(QStringLiteral("cleanup"));
    if (const auto error =
            decisions.resolve(id.toString(), approve.toBool(), cleanup.isBool() ? cleanup.toBool() : true,
                              QStringLiteral("client")))
        return HostError::failed(error->description());
    return QJsonObject{{QStringLiteral("accepted"), true}};
}

// Ends the automatic merge countdown but leaves the decision pending until someone resolves it.
// Holding it again succeeds as well.
HostAnswer decisionHold(HostDecisions &decisions, const QJsonObject &args)
{
    const QJsonValue id = args.value(QStringLiteral("decision"));
    if (!id.isString())
        return HostError::badArgs(QStringLiteral("'decision' is required"));
    if (const auto error = decisions.hold(id.toString()))
        return HostError::failed(error->description());
    return QJsonObject{{QStringLiteral("held"), true}};
}

// The first bytes of the text, cut back to a whole character so the reply stays within
// the bound and decodes cleanly.
std::pair<QString, bool> bounded(const QString &text, qsizetype maxBytes)
{
    // The limit counts UTF-8 bytes, not QChars: "é" is one QChar but two bytes.
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return {text, false};
    // Index of the first byte to drop, valid because the text is longer than the limit. For "aé"
    // (61 C3 A9) and a limit of 2 it starts on A9, a continuation byte, steps back to C3 and
    // stops, leaving "a".
    qsizetype cut = maxBytes;
    // Continuation bytes (10xxxxxx) belong to the character that started before them.
    while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return {QString::fromUtf8(bytes.constData(), cut), true};
}

HostAnswer decisionDiff(HostDecisions &decisions, const QJsonObject &args)
{
    const QJsonValue value = args.value(QStringLiteral("decision"));
    const std::optional<HostDecisions::Pending> pending =
        value.isString() ? decisions.pending(value.toString()) : std::nullopt;
    // A close decision has neither worktree nor base, so it gets the same error as an unknown id.
    if (!pending || !pending->worktreePath || !pending->base)
        return HostError::badArgs(QStringLiteral("no pending merge decision with that id"));
    // Copied out because the decision may be resolved and removed while the diff is still being
    // made.
    const QString id = pending->id;
    const QString worktree = *pending->worktreePath;
    const QString base = *pending->base;
    DeferredResponse deferred;
    // The guarded pointer is only carried through the pool thread; it is tested and used back on
    // the main thread, where the decisions live.
    deferred.work = [id, worktree, base, self = QPointer<HostDecisions>(&decisions)](DeferredResponse::Completion completion) {
        QThreadPool::globalInstance()->start([id, worktree, base, completion, self] {
            const WorktreeManager::ReviewDiff diff = WorktreeManager().reviewDiff(worktree, base);
            // The merge takes the commit a client was last shown, and no later one.
            if (diff.outcome != WorktreeManager::Outcome::failed)
                MainQueue::async([self, id, commit = diff.commit] {
                    // If the decision has been resolved or its merge has begun by now,
                    // recordShownCommit ignores the commit. This is queued before the reply is
                    // completed, so the record is already on its way when the client gets the
                    // diff.
                    if (self)
                        self->recordShownCommit(id, commit);
                });
            // After a failed diff the reply still goes out with whatever text came back, but no
            // commit is recorded as shown.
            const auto [text, truncated] = bounded(diff.text, HostDecisions::maxDiffBytes);
            completion(QJsonObject{{QStringLiteral("decision"), id},
                                   {QStringLiteral("base"), base},
                                   {QStringLiteral("diff"), text},
                                   {QStringLiteral("truncated"), truncated}});
        });
    };
    return deferred;
}
} // namespace

void HostDecisions::addOperations(HostRuntime &runtime)
{
    HostDecisions *decisions = &runtime.decisions();
    // The body is a plain function pointer, so only functions and lambdas without captures fit;
    // the decisions object reaches them as an argument.
    const auto add = [&runtime, decisions](const char *op, HostAnswer (*body)(HostDecisions &, const QJsonObject &)) {
        runtime.addOperation(QLatin1String(op), [decisions, body](const QJsonObject &args,
                                                                   const std::shared_ptr<HostPeer> &) {
            return body(*decisions, args);
        });
    };
    add("decisions.list", [](HostDecisions &d, const QJsonObject &) { return decisionsList(d); });
    add("decision.resolve", decisionResolve);
    add("decision.hold", decisionHold);
    add("decision.diff", [](HostDecisions &d, const QJsonObject &args) { return decisionDiff(d, args); });
}
