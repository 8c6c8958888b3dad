// The link's uploads into the host project and the composer's requests to the host:
// uploads into mirrored terminals with their badge, the composer's parameters, the
// host's slash commands and its file search.

#include "Remote/HostProjectLink.h"

#include "Agent/Terminal/AgentTerminalView.h"
#include "Agent/Terminal/AgentTerminalWidget.h"
#include "Host/HostCommandWire.h"
#include "Remote/HostUploadBadge.h"
#include "Session.h"
#include "SystemBeep.h"

#include <QApplication>
#include <QJsonArray>
#include <QTimer>

namespace {
// Passed along with the failure text; the progress texts pass no time.
constexpr double kFailureShownSeconds = 6;

// The badge of the widget that shows the terminal; a terminal no widget shows has none
// (its upload still runs and types the paths).
HostUploadBadge *badgeOf(const AgentTerminalView *terminal)
{
    AgentTerminalWidget *found = nullptr;
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *candidate = qobject_cast<AgentTerminalWidget *>(widget);
        if (!candidate || candidate->terminalView() != terminal)
            continue;
        // Several widgets can show the same terminal. The first match is held, and a later one
        // takes its place only if it is visible and the held one is not.
        if (!found || (candidate->isVisible() && !found->isVisible()))
            found = candidate;
    }
    return found ? found->hostUploadBadge() : nullptr;
}

using ItemsResult = HostProjectLink::Result<QList<ChatCompletionItem>>;

ItemsResult offlineItems()
{
    // The same error kind a request reports when the host can't be reached, so callers handle a
    // missing client and a lost connection alike.
    return {std::nullopt, HostClient::RequestError{HostClient::RequestError::Kind::offline, QString()}};
}

// The composer's items in a host answer: the array under `key`, each entry decoded or
// passed over; the error as it came.
ItemsResult itemsFrom(const HostClient::Reply &reply, const QString &key,
                      const std::function<std::optional<ChatCompletionItem>(const QJsonValue &)> &decode)
{
    if (reply.error)
        return {std::nullopt, reply.error};
    QList<ChatCompletionItem> items;
    // A missing result, a result that isn't an object or a missing key all end as an empty array
    // here: the caller then gets an empty list and no error.
    const QJsonArray entries = reply.result.value_or(QJsonValue()).toObject().value(key).toArray();
    for (const QJsonValue &entry : entries) {
        if (std::optional<ChatCompletionItem> item = decode(entry))
            items << *item;
    }
    return {items, std::nullopt};
}
}

HostUpload *HostProjectLink::upload(const QList<HostUploadSource> &sources, HostUpload::ProgressHandler progress,
                                    HostUpload::Completion completion)
{
    auto *upload = new HostUpload(m_client.data(), projectPath(), sources);
    upload->start(std::move(progress), std::move(completion));
    return upload;
}

void HostProjectLink::uploadIntoTerminal(AgentTerminalView *terminal, const QList<HostUploadSource> &sources)
{
    if (!terminal || sources.isEmpty())
        return;
    // One upload per terminal at a time. A second one is refused with a beep, not queued, so the
    // paths of two uploads can't mix in one prompt.
    if (m_terminalUploads.contains(terminal)) {
        SystemBeep::play();
        return;
    }
    m_terminalUploads.insert(terminal);
    QPointer<HostUploadBadge> badge = badgeOf(terminal);
    if (badge)
        badge->show(QStringLiteral("Uploading to the host\u2026"), false, std::nullopt);
    // The upload can outlast the link, the view and the badge, so the handlers hold weak pointers
    // and check each before use.
    QPointer<HostProjectLink> self(this);
    QPointer<AgentTerminalView> weakTerminal(terminal);
    // A plain address used as the key in m_terminalUploads and not dereferenced. The weak pointer
    // would be null once the view is destroyed, and the entry could then no longer be found for
    // removal.
    const AgentTerminalView *identity = terminal;
    upload(
        sources,
        [badge](const HostUpload::Progress &progress) {
            if (badge)
                badge->show(HostUploadFormat::progressText(progress), false, std::nullopt);
        },
        [self, badge, weakTerminal, identity](const HostUpload::Outcome &outcome) {
            // Done before the outcome is looked at, so that success and failure both free the
            // terminal for its next upload.
            if (self)
                self->m_terminalUploads.remove(identity);
            if (const auto *files = std::get_if<QList<HostUploadedFile>>(&outcome)) {
                if (badge)
                    badge->cancelAndHide();
                // Typed as the owner would, without a newline: the owner decides what runs.
                if (weakTerminal && !files->isEmpty())
                    weakTerminal->sendText(HostUploadFormat::pathsText(*files));
                return;
            }
            // The success branch has returned, so the outcome must hold a Failure here; with any
            // other alternative std::get would throw.
            if (badge)
                badge->show(QStringLiteral("Upload failed: ") + std::get<HostUpload::Failure>(outcome).description(),
                            true, kFailureShownSeconds);
        });
}

QJsonObject HostProjectLink::composerParams(Session *session) const
{
    QJsonObject params{{QStringLiteral("project"), projectPath()}};
    if (session) {
        // The session is named only if it is a mirror of this very link. For a local session, or
        // another link's mirror, the request speaks of the project alone.
        const std::optional<HostSessionBinding> binding = session->hostBinding();
        if (binding && binding->link == this)
            params.insert(QStringLiteral("session"), HostSessionInfo::wireID(session->id()));
    }
    return params;
}

void HostProjectLink::listCommands(Session *session, std::function<void(const ItemsResult &)> completion)
{
    if (!completion)
        completion = [](const ItemsResult &) {};
    if (!m_client) {
        // Answered from the event loop, so the completion doesn't run inside the caller's own
        // call. With `this` as context, the answer is dropped if the link is destroyed first.
        QTimer::singleShot(0, this, [completion = std::move(completion)] { completion(offlineItems()); });
        return;
    }
    ask(QStringLiteral("commands.list"), composerParams(session),
        [completion = std::move(completion)](const HostClient::Reply &reply) {
            completion(itemsFrom(reply, QStringLiteral("commands"), HostCommandWire::decode));
        });
}

void HostProjectLink::searchFiles(const QString &query, Session *session, int limit,
                                  std::function<void(const ItemsResult &)> completion)
{
    if (!completion)
        completion = [](const ItemsResult &) {};
    if (!m_client) {
        QTimer::singleShot(0, this, [completion = std::move(completion)] { completion(offlineItems()); });
        return;
    }
    QJsonObject params = composerParams(session);
    params.insert(QStringLiteral("query"), query);
    params.insert(QStringLiteral("limit"), limit);
    ask(QStringLiteral("fs.search"), params, [completion = std::move(completion)](const HostClient::Reply &reply) {
        completion(itemsFrom(reply, QStringLiteral("files"), [](const QJsonValue &file) -> std::optional<ChatCompletionItem> {
            if (!file.isString())
                return std::nullopt;
            const QString path = file.toString();
            // The last value is the path written as a mention with a closing space: "src/main.cpp"
            // becomes "@src/main.cpp ".
            return ChatCompletionItem{ChatCompletionItem::Kind::file, path, QString(),
                                      QLatin1Char('@') + path + QLatin1Char(' ')};
        }));
    });
}
