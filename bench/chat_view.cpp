// Chat view cost: a crown chat already holding 600 rows (owner messages, crown answers
// with Markdown and code boxes, tool groups) takes a batch of 300 more messages, as a
// transcript's initial scan delivers it; prints the time to apply the batch (trimming
// back to 600 rows) and to lay the view out again at a new width. Runs offscreen.
// The reference, in the same run: a plain QListView given the same rows' texts (word
// wrapped, trimmed to the same limit) through the same three steps. Both are checked
// against the rows the transcript's events make (worked out apart from either view):
// the same count, every one of ours laid out with a height, the newest owner text last
// among our owner rows.

#include "Chat/ChatEventFeed.h"
#include "CrownChatView.h"

#include <QApplication>
#include <QListView>
#include <QStandardItemModel>
#include <QElapsedTimer>
#include <QLayout>

#include <algorithm>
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

// The rows a view of the conversation shows, as texts: one per owner message, notice,
// crown answer and tool group, and one footer per turn that moves below the turn's newest
// row; the oldest dropped past the limit.
struct ExpectedRows
{
    ChatTurnAssembler assembler;
    QStringList rows;
    qsizetype group = -1;
    qsizetype footer = -1;
    QString lastOwner;
    qsizetype added = 0; // rows the last events appended

    void apply(const QList<ChatFeedEvent> &events)
    {
        const qsizetype before = rows.size();
        using Kind = ChatTurnAssembler::Change::Kind;
        for (const ChatFeedEvent &event : events) {
            for (const ChatTurnAssembler::Change &change : assembler.consume(event)) {
                switch (change.kind) {
                case Kind::owner:
                case Kind::notice:
                    group = footer = -1;
                    rows << change.message->text;
                    if (change.kind == Kind::owner)
                        lastOwner = change.message->text;
                    break;
                case Kind::crown:
                    rows << change.message->text;
                    break;
                case Kind::toolGroupOpened:
                    group = rows.size();
                    rows << change.group->title();
                    break;
                case Kind::toolGroupUpdated:
                    if (group >= 0)
                        rows[group] = change.group->title();
                    break;
                case Kind::footer:
                    if (footer >= 0)
                        rows.removeAt(footer);
                    if (group > footer && footer >= 0)
                        --group;
                    footer = rows.size();
                    rows << change.footer->text(QDateTime::currentDateTimeUtc());
                    break;
                }
            }
        }
        added = rows.size() - before;
        const qsizetype excess = rows.size() - CrownChatView::kRowLimit;
        if (excess > 0) {
            rows.remove(0, excess);
            group = group >= excess ? group - excess : -1;
            footer = footer >= excess ? footer - excess : -1;
        }
    }
};

// The same rows in a plain list view, trimmed to the same limit.
void fillList(QStandardItemModel &model, const ExpectedRows &expected)
{
    model.clear();
    for (const QString &row : expected.rows)
        model.appendRow(new QStandardItem(row));
}

double settleList(QListView &list)
{
    QElapsedTimer timer;
    timer.start();
    list.doItemsLayout();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

// Every row of ours laid out with a height, their count the expected one, the newest
// owner text the last owner row's.
bool checked(const CrownChatView &view, const ExpectedRows &expected)
{
    const QList<QWidget *> rows = view.rows();
    QString lastOwner;
    for (QWidget *row : rows) {
        if (row->height() <= 0)
            return false;
        if (const auto *owner = dynamic_cast<ChatOwnerRowView *>(row))
            lastOwner = owner->bodyText();
    }
    return rows.size() == expected.rows.size() && lastOwner == expected.lastOwner;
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
    QStandardItemModel model;
    QListView list;
    list.setModel(&model);
    list.setWordWrap(true);
    list.setResizeMode(QListView::Adjust);
    list.resize(700, 900);
    list.show();
    ExpectedRows expected;
    int id = 0;
    const QList<ChatFeedEvent> first = batch(600, id);
    const QList<ChatFeedEvent> second = batch(300, id);

    QElapsedTimer timer;
    timer.start();
    view.apply(first);
    const double filledLayout = settle(view);
    const double filled = timer.nsecsElapsed() / 1e6;
    expected.apply(first);
    const bool filledOk = checked(view, expected);
    timer.restart();
    fillList(model, expected);
    const double listFilledLayout = settleList(list);
    const double listFilled = timer.nsecsElapsed() / 1e6;
    std::printf("fill an empty view with 600 messages (%lld rows):\n  ours %.1f ms (layout %.1f ms)%s\n"
                "  plain QListView, same rows: %.1f ms (layout %.1f ms), %d rows\n",
                static_cast<long long>(expected.rows.size()), filled, filledLayout, filledOk ? "" : "  CHECK FAILED",
                listFilled, listFilledLayout, model.rowCount());

    timer.restart();
    view.apply(second);
    const double applied = timer.nsecsElapsed() / 1e6;
    const double laidOut = settle(view);
    expected.apply(second);
    const bool appliedOk = checked(view, expected);
    timer.restart();
    // The list's way to the same rows: the new ones appended, the oldest removed.
    for (qsizetype i = std::max<qsizetype>(0, expected.rows.size() - expected.added); i < expected.rows.size(); ++i)
        model.appendRow(new QStandardItem(expected.rows.at(i)));
    if (model.rowCount() > expected.rows.size())
        model.removeRows(0, int(model.rowCount() - expected.rows.size()));
    const double listApplied = timer.nsecsElapsed() / 1e6;
    const double listLaidOut = settleList(list);
    std::printf("apply 300 messages to a full view (%lld rows after trimming):\n  ours %.1f ms (+ %.1f ms first layout)%s\n"
                "  plain QListView: %.1f ms (+ %.1f ms first layout), %d rows\n",
                static_cast<long long>(view.rows().size()), applied, laidOut, appliedOk ? "" : "  CHECK FAILED",
                listApplied, listLaidOut, model.rowCount());

    view.resize(1100, 900);
    const double relayout = settle(view);
    list.resize(1100, 900);
    const double listRelayout = settleList(list);
    const bool relaidOk = checked(view, expected);
    std::printf("relayout at a new width:\n  ours %.1f ms%s\n  plain QListView: %.1f ms\n", relayout,
                relaidOk ? "" : "  CHECK FAILED", listRelayout);
    const bool listOk = model.rowCount() == expected.rows.size();
    if (!listOk)
        std::printf("CHECK FAILED: the list holds %d rows, not %lld\n", model.rowCount(),
                    static_cast<long long>(expected.rows.size()));
    return filledOk && appliedOk && relaidOk && listOk ? 0 : 1;
}
