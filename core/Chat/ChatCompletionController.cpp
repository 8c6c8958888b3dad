#include "ChatCompletionController.h"

#include "ChatCompletionFilter.h"

#include <algorithm>

ChatCompletionController::OpenTransition ChatCompletionController::textDidChange(const QString &text, int cursor)
{
    const std::optional<ChatCompletionTrigger> found = ChatCompletionTriggerDetector::trigger(text, cursor);
    if (!found) {
        dismiss();
        return OpenTransition::closed();
    }
    const bool sameKind = m_trigger && m_trigger->kind == found->kind;
    m_trigger = found;
    refilter(found->query);
    return sameKind ? OpenTransition::refiltered() : OpenTransition::opened(found->kind);
}

void ChatCompletionController::refilter(const QString &query)
{
    if (!m_trigger) {
        m_filteredItems.clear();
        return;
    }
    const QList<ChatCompletionItem> &list =
        m_trigger->kind == ChatCompletionTrigger::Kind::file ? m_fileItems : m_slashItems;
    m_filteredItems = ChatCompletionFilter::filter(list, query, kMaxItems);
    m_selectedIndex = 0;
}

std::optional<ChatCompletionController::Replacement> ChatCompletionController::accept()
{
    std::optional<Replacement> out;
    if (m_trigger && m_selectedIndex >= 0 && m_selectedIndex < m_filteredItems.size())
        out = Replacement{m_trigger->location, m_trigger->length, m_filteredItems.at(m_selectedIndex).insertText};
    dismiss();
    return out;
}

void ChatCompletionController::dismiss()
{
    m_trigger.reset();
    m_filteredItems.clear();
    m_selectedIndex = 0;
}

void ChatCompletionController::moveSelection(int step)
{
    if (m_filteredItems.isEmpty())
        return;
    m_selectedIndex = std::clamp(m_selectedIndex + step, 0, int(m_filteredItems.size()) - 1);
}

void ChatCompletionController::setSlashItems(const QList<ChatCompletionItem> &items)
{
    m_slashItems = items;
    if (m_trigger && m_trigger->kind == ChatCompletionTrigger::Kind::command)
        refilter(m_trigger->query);
}

void ChatCompletionController::setFileItems(const QList<ChatCompletionItem> &items)
{
    m_fileItems = items;
    if (m_trigger && m_trigger->kind == ChatCompletionTrigger::Kind::file)
        refilter(m_trigger->query);
}

QList<ChatCompletionController::Row> ChatCompletionController::rows() const
{
    QList<Row> out;
    out.reserve(m_filteredItems.size());
    for (qsizetype i = 0; i < m_filteredItems.size(); ++i)
        out.append({m_filteredItems.at(i), i == m_selectedIndex});
    return out;
}
