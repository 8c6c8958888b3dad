#pragma once
// The state of the composer's completion menu: the active trigger, the items on offer
// for it (filtered from the list of its kind) and the highlighted one. The chat view
// feeds it every text change and the loaded lists, and draws its rows. Main thread.

#include "ChatCompletionItem.h"
#include "ChatCompletionTrigger.h"

#include <QList>
#include <QString>

#include <optional>

class ChatCompletionController
{
public:
    static constexpr int kMaxItems = 50;

    struct Row
    {
        ChatCompletionItem item;
        bool isSelected = false;
        bool operator==(const Row &) const = default;
    };

    // What a text change did to the menu.
    struct OpenTransition
    {
        enum class Type { opened, refiltered, closed };
        Type type = Type::closed;
        // The kind that opened; meaningful for `opened` only.
        ChatCompletionTrigger::Kind kind = ChatCompletionTrigger::Kind::command;

        static OpenTransition opened(ChatCompletionTrigger::Kind kind) { return {Type::opened, kind}; }
        static OpenTransition refiltered() { return {Type::refiltered, ChatCompletionTrigger::Kind::command}; }
        static OpenTransition closed() { return {Type::closed, ChatCompletionTrigger::Kind::command}; }
        bool operator==(const OpenTransition &other) const
        {
            return type == other.type && (type != Type::opened || kind == other.kind);
        }
    };

    // The text replacement an acceptance asks for.
    struct Replacement
    {
        int location = 0;
        int length = 0;
        QString text;
        bool operator==(const Replacement &) const = default;
    };

    OpenTransition textDidChange(const QString &text, int cursor);
    // Always closes the menu; the replacement only when an item was highlighted.
    std::optional<Replacement> accept();
    void dismiss();
    // Clamped to the list; the highlight does not wrap.
    void moveSelection(int step);
    void setSlashItems(const QList<ChatCompletionItem> &items);
    void setFileItems(const QList<ChatCompletionItem> &items);

    QList<Row> rows() const;
    const std::optional<ChatCompletionTrigger> &trigger() const { return m_trigger; }
    const QList<ChatCompletionItem> &filteredItems() const { return m_filteredItems; }
    int selectedIndex() const { return m_selectedIndex; }
    const QList<ChatCompletionItem> &slashItems() const { return m_slashItems; }
    const QList<ChatCompletionItem> &fileItems() const { return m_fileItems; }

private:
    void refilter(const QString &query);

    std::optional<ChatCompletionTrigger> m_trigger;
    QList<ChatCompletionItem> m_filteredItems;
    int m_selectedIndex = 0;
    QList<ChatCompletionItem> m_slashItems;
    QList<ChatCompletionItem> m_fileItems;
};
