/*
 * Extracts model identifiers and the default model from the text that the Grok tool prints. Each
 * line is stripped of terminal escapes and blanks, then taken as the default line, a heading or a
 * possible model. Bulleted and plain candidates are collected apart, and the plain ones count only
 * when there are no bulleted ones. The default is settled last, once all entries are known.
 */
#include "Agent/Catalog/GrokModelsParser.h"

#include "Agent/Catalog/ModelIdentifierRules.h"

#include <QRegularExpression>

namespace {
struct Bullet
{
    bool hadBullet = false;
    QString text;
};

Bullet stripBullet(const QString &line)
{
    if (!line.isEmpty()) {
        const QChar first = line.front();
        if (first == u'*' || first == u'-' || first == QChar(0x2022) || first == QChar(0x00B7)) {
            // A marker counts only when a space or nothing follows: "- grok-4" gives "grok-4",
            // while "-v" is kept as ordinary text.
            const QString rest = line.mid(1);
            if (rest.isEmpty() || rest.front() == u' ')
                return {true, ModelIdentifierRules::trimSpacesAndTabs(rest)};
        }
    }
    return {false, line};
}

std::optional<QString> firstToken(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[ \\t]+"));
    const QStringList pieces = text.split(separators, Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return std::nullopt;
    return pieces.front();
}

// The first character must be a letter or number, so "(default)" or "--help" fails; other
// punctuation, as in "grok-4,", fails too.
bool looksLikeModelID(const QString &word)
{
    if (word.isEmpty() || !(word.front().isLetter() || word.front().isNumber()))
        return false;
    for (QChar c : word) {
        if (!(c.isLetter() || c.isNumber() || c == u'.' || c == u'_' || c == u':' || c == u'-'))
            return false;
    }
    return true;
}

bool containsNumber(const QString &word)
{
    for (QChar c : word) {
        if (c.isNumber())
            return true;
    }
    return false;
}

QString removeEscapes(QString line)
{
    // Removes control sequences such as colours: ESC[1mgrok-4ESC[0m becomes "grok-4". The second
    // pattern removes those that start with ESC] and end with a BEL character.
    static const QRegularExpression csi(QStringLiteral("\\x1B\\[[0-9;?]*[\\x20-\\x2F]*[\\x40-\\x7E]"));
    static const QRegularExpression osc(QStringLiteral("\\x1B\\][^\\x07]*\\x07"));
    line.remove(csi);
    line.remove(osc);
    return line;
}
}

std::optional<AgentModelList> GrokModelsParser::parse(const QString &output)
{
    bool inModelsSection = false;
    std::optional<QString> defaultModel;
    QList<ModelCatalogEntry> bulletEntries;
    QList<ModelCatalogEntry> sectionEntries;

    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        // Escapes go first, because blanks enclosed by them reach the ends of the line only
        // afterwards.
        const QString line = ModelIdentifierRules::trimSpacesAndTabs(removeEscapes(raw));
        if (line.isEmpty())
            continue;
        const QString lower = line.toLower();
        if (lower.startsWith(QLatin1String("default model:"))) {
            // "default model:" has 14 characters. The name is cut from `line`, not `lower`, to
            // keep its case.
            defaultModel = firstToken(line.mid(14));
            continue;
        }
        if (lower.endsWith(QLatin1String("models:"))) {
            inModelsSection = true;
            continue;
        }
        const Bullet bullet = stripBullet(line);
        const std::optional<QString> word = firstToken(bullet.text);
        // The listing's words are put on command lines later, so they must also meet the
        // plain identifier set (no letters outside ASCII).
        if (!word || !looksLikeModelID(*word) || !ModelIdentifierRules::isAcceptableModelID(*word))
            continue;
        ModelCatalogEntry entry;
        entry.id = *word;
        // Searched in the whole line, since the note stands after the word taken as the
        // identifier.
        entry.isDefault = lower.contains(QLatin1String("(default)"));
        // A bullet is accepted even before a heading. A plain line needs a preceding heading and a
        // number in its first word, which keeps out prose such as "Use grok".
        if (bullet.hadBullet)
            bulletEntries.append(entry);
        else if (inModelsSection && containsNumber(*word))
            sectionEntries.append(entry);
    }

    QList<ModelCatalogEntry> entries = bulletEntries.isEmpty() ? sectionEntries : bulletEntries;
    const bool anyDefault = std::any_of(entries.begin(), entries.end(),
                                        [](const ModelCatalogEntry &e) { return e.isDefault; });
    // A "(default)" note in the listing outranks the separate default line. If the model on that
    // line is not among the entries, none is marked.
    if (!anyDefault && defaultModel) {
        for (ModelCatalogEntry &entry : entries) {
            if (entry.id == *defaultModel) {
                entry.isDefault = true;
                break;
            }
        }
    }
    if (entries.isEmpty())
        return std::nullopt;
    AgentModelList list;
    list.models = entries;
    for (const ModelCatalogEntry &entry : entries) {
        if (entry.isDefault) {
            list.configuredDefault = entry.id;
            break;
        }
    }
    return list;
}
