// What a remote composer asks of the host: uploading the owner's files into the project,
// the "@" file search and the "/" command list. Arguments are checked on the main thread;
// the work runs on the uploads queue, the search queue or the thread pool.

#include "Chat/ChatCompletionSources.h"
#include "Host/HostProtocol.h"
#include "Host/HostCommandWire.h"
#include "Host/HostFileSearch.h"
#include "Host/HostProject.h"
#include "Host/HostRuntime.h"
#include "Host/HostUploads.h"
#include "Session.h"

#include <QDir>
#include <QJsonArray>
#include <QThreadPool>

#include <algorithm>

namespace {
constexpr int kDefaultSearchLimit = 50;
constexpr int kMaxSearchLimit = 500;
// The list goes as one line, and a client ends its link on a line past the protocol's
// limit: a project whose command files carry huge descriptions dropped every mirrored
// session each time the owner typed "/". Half the limit leaves room for the envelope.
constexpr qsizetype kCommandListBytes = HostProtocol::maxLineBytes / 2;

int searchLimit(const QJsonValue &value)
{
    const std::optional<qint64> limit = HostProtocol::integer(value);
    if (!limit)
        return kDefaultSearchLimit;
    return int(std::clamp<qint64>(*limit, 1, kMaxSearchLimit));
}
} // namespace

void HostRuntime::installComposer()
{
    m_uploads = std::make_unique<HostUploads>();
    m_fileSearch = std::make_unique<HostFileSearch>();
    composerPaths = [](const QString &dir) {
        return ChatCompletionPaths{SkillCompletionSource::defaultDirectory(),
                                   CommandCompletionSource::defaultDirectory(),
                                   QDir(dir).filePath(QStringLiteral(".claude/commands"))};
    };
    addHandler([this](const QString &op, const QJsonObject &args, const std::shared_ptr<HostPeer> &client) {
        return handleComposer(op, args, client);
    });
}

std::variant<QString, HostError> HostRuntime::composerDir(const QJsonObject &args) const
{
    if (!args.contains(QStringLiteral("session")))
        return openProjectPath(args);
    const std::variant<Found, HostError> found = lookup(args.value(QStringLiteral("session")));
    if (const HostError *error = std::get_if<HostError>(&found))
        return *error;
    const Found &session = std::get<Found>(found);
    return session.session->worktreePath().value_or(session.project->path());
}

std::optional<HostAnswer> HostRuntime::handleComposer(const QString &op, const QJsonObject &args,
                                                      const std::shared_ptr<HostPeer> &client)
{
    if (op == QLatin1String("fs.upload")) {
        // Always the project's own folder: a "session" is not read.
        const std::variant<QString, HostError> project = openProjectPath(args);
        if (const HostError *error = std::get_if<HostError>(&project))
            return *error;
        HostUploads *uploads = m_uploads.get();
        std::weak_ptr<HostPeer> weak = client;
        return DeferredResponse{[uploads, weak, path = std::get<QString>(project),
                                 args](DeferredResponse::Completion done) {
            const std::shared_ptr<HostPeer> alive = weak.lock();
            if (!alive) {
                done(HostError::failed(QStringLiteral("client gone")));
                return;
            }
            uploads->chunk(path, alive, args, done);
        }};
    }
    if (op == QLatin1String("fs.upload.cancel")) {
        const QJsonValue id = args.value(QStringLiteral("upload"));
        if (!id.isString())
            return HostError::badArgs(QStringLiteral("'upload' is required"));
        HostUploads *uploads = m_uploads.get();
        return DeferredResponse{
            [uploads, id = id.toString()](DeferredResponse::Completion done) { uploads->cancel(id, done); }};
    }
    if (op == QLatin1String("fs.search")) {
        const std::variant<QString, HostError> dir = composerDir(args);
        if (const HostError *error = std::get_if<HostError>(&dir))
            return *error;
        const QJsonValue query = args.value(QStringLiteral("query"));
        const int limit = searchLimit(args.value(QStringLiteral("limit")));
        HostFileSearch *search = m_fileSearch.get();
        return DeferredResponse{[search, dir = std::get<QString>(dir), query = query.toString(),
                                 limit](DeferredResponse::Completion done) {
            search->search(dir, query, limit, [done](const QJsonObject &result) { done(result); });
        }};
    }
    if (op == QLatin1String("commands.list")) {
        const std::variant<QString, HostError> dir = composerDir(args);
        if (const HostError *error = std::get_if<HostError>(&dir))
            return *error;
        const ChatCompletionPaths paths = composerPaths(std::get<QString>(dir));
        return DeferredResponse{[paths](DeferredResponse::Completion done) {
            QThreadPool::globalInstance()->start([paths, done] {
                QJsonArray commands;
                qsizetype bytes = 0;
                for (const ChatCompletionItem &item : ChatCompletionSources::slashCommands(paths)) {
                    const QJsonObject record = HostCommandWire::encode(item);
                    // A record that does not fit is left out; the smaller ones after it,
                    // the built-in commands among them, still go.
                    const qsizetype size = HostProtocol::encode(record).size();
                    if (bytes + size > kCommandListBytes)
                        continue;
                    bytes += size;
                    commands << record;
                }
                done(QJsonObject{{QStringLiteral("commands"), commands}});
            });
        }};
    }
    return std::nullopt;
}
