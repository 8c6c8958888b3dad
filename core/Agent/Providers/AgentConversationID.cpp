/*
 * Judges an id by its length and characters alone, the first character more strictly than the
 * rest.
 */
#include "Agent/Providers/AgentConversationID.h"

namespace {
bool isIdCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}
} // namespace

bool AgentConversationID::isAcceptable(const QString &id)
{
    // The empty test comes first because front() needs a character.
    if (id.isEmpty() || id.size() > 128 || !isIdCharacter(id.front()))
        return false;
    for (const QChar c : id) {
        if (!isIdCharacter(c) && c != u'.' && c != u'_' && c != u'-')
            return false;
    }
    return true;
}
