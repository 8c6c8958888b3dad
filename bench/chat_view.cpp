// Chat view cost: a crown chat already holding 600 rows (owner messages, crown answers
// with Markdown and code boxes, tool groups) takes a batch of 300 more messages, as a
// transcript's initial scan delivers it; prints the time to apply the batch (trimming
// back to 600 rows) and to lay the view out again at a new width. Runs offscreen.

#include "Chat/ChatEventFeed.h"
#include "CrownChatView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLayout>

#include <cstdio>

namespace {

class IdleFeed : public ChatEventFeed
{
public:
    void follow(Session *) override {}
    void stop() override {}
};

QList<ChatFeedEvent> batch(int count, int &id)
{
    const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QList<ChatFeedEvent> events;
    for (int i = 0; i < count; ++i) {
        const QString key = QString::number(++id);
        const QDateTime at = base.addSecs(id);
        switch (i % 4) {
        case 0:
            events << ChatFeedEvent::fromMessage(ChatMessage::make(
                key, ChatMessage::Kind::owner, QStringLiteral("Please look at the parser and fix issue %1").arg(id), at));
            break;
        case 1:
            events << ChatFeedEvent::fromMessage(
                ChatMessage::tool(key, ToolCall{"Bash", "Bash", "cmake --build build", "{\"command\": \"ls\"}"}, at));
            break;
        case 2:
            events << ChatFeedEvent::toolResult(at);
            events << ChatFeedEvent::fromMessage(ChatMessage::make(
                key, ChatMessage::Kind::crown,
                QStringLiteral("I **found** it: the `scan` keeps a *partial* line.\n\n```cpp\nint x = %1;\n```\nSee "
                               "[the notes](https://example.com/%1).")
                    .arg(id),
                at));
            break;
        default:
            events << ChatFeedEvent::fromMessage(
                ChatMessage::make(key, ChatMessage::Kind::crown, QStringLiteral("Done with step %1.").arg(id), at));
        }
    }
    return events;
}

double settle(CrownChatView &view)
{
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    view.layout()->activate();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CrownChatView view(nullptr, {}, nullptr, new IdleFeed);
    view.resize(700, 900);
    view.show();
    int id = 0;
    QElapsedTimer first;
    first.start();
    view.apply(batch(600, id));
    const double filled = settle(view);
    std::printf("fill an empty view with 600 messages: %.1f ms (layout %.1f ms)\n", first.nsecsElapsed() / 1e6, filled);

    QElapsedTimer timer;
    timer.start();
    view.apply(batch(300, id));
    const double applied = timer.nsecsElapsed() / 1e6;
    const double laidOut = settle(view);
    std::printf("apply 300 messages to a %lld-row view: %.1f ms (+ %.1f ms first layout)\n",
                static_cast<long long>(view.rows().size()), applied, laidOut);

    timer.restart();
    view.resize(1100, 900);
    const double relayout = settle(view) + 0;
    std::printf("relayout at a new width: %.1f ms\n", relayout);
    return 0;
}
