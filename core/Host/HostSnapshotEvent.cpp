/*
 * Builds the event in two steps: first with empty data, so that the rest of the line can be
 * measured, then with the terminal's bytes held to the room that is left.
 */
#include "Host/HostSnapshotEvent.h"

#include "Host/HostBase64.h"
#include "Host/HostProtocol.h"
#include "Host/HostRuntime.h"
#include "Host/TerminalSnapshot.h"
#include "TerminalEngine.h"

namespace HostSnapshotEvent {

qsizetype byteBudget(const QJsonObject &eventWithoutData, qsizetype lineLimit)
{
    // The line, its line feed included, must stay below the limit; base64 takes four
    // characters for every three bytes.
    const qsizetype overhead = HostProtocol::encode(eventWithoutData).size();
    // With a limit of 1000 and an overhead of 100, 899 characters remain: 224 whole groups of
    // four, so 672 bytes, which encode to 896. Dividing first drops the partial group that padding
    // would overrun.
    const qsizetype characters = lineLimit - 1 - overhead;
    return characters <= 0 ? 0 : characters / 4 * 3;
}

QJsonObject make(const QUuid &session, const TerminalEngine &terminal, std::optional<bool> cursorHidden)
{
    // The empty "data" has to be here already, so that its key and quotes count as overhead.
    QJsonObject event = HostProtocol::event(QStringLiteral("snapshot"),
                                            {{QStringLiteral("session"), HostRuntime::idText(session)},
                                             {QStringLiteral("cols"), terminal.columns()},
                                             {QStringLiteral("rows"), terminal.rows()},
                                             {QStringLiteral("data"), QString()}});
    TerminalSnapshot::Options options;
    options.maxHistoryLines = maxHistoryLines;
    options.cursorHidden = cursorHidden;
    options.maxBytes = byteBudget(event, HostProtocol::maxLineBytes);
    event.insert(QStringLiteral("data"), HostBase64::encode(TerminalSnapshot::encode(terminal, options)));
    return event;
}

}
