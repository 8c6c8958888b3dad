/*
 * Decides whether a dead crown can be brought back and composes the text its successor starts
 * with. plan() walks the saved records in order and settles on the first crown that is marked
 * exited, still has a running worker and left a transcript its provider can turn into a recap.
 * prompt() then joins fixed Russian paragraphs with the recap and worker list it is given. Neither
 * function keeps state, and the existence test is passed in, so plan() can run without touching
 * the disk.
 */
#include "CrownColdRestore.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"

#include <QFileInfo>

namespace {
// A role that parses decides alone, even against the flag: a parsed worker role with
// isOrchestrator true is still no crown. Only a missing or unknown role falls back to the flag,
// and a missing flag means no.
bool isCrown(const SessionPersistence::SavedSession &r)
{
    if (r.role) {
        if (const auto role = sessionRoleFromRawValue(*r.role))
            return *role == SessionRole::orchestrator;
    }
    return r.isOrchestrator.value_or(false);
}

bool hasLiveWorker(const QList<SessionPersistence::SavedSession> &records, const QString &tabID)
{
    // A record without an exited value counts as running here, while plan() requires the crown's
    // own value to be true.
    for (const auto &r : records) {
        if (r.parentOrchestratorID == tabID && !r.exited.value_or(false))
            return true;
    }
    return false;
}

const QString recapOpening = QStringLiteral(
    "[quorvane] Ты — коронованная сессия, поднятая заново: процесс предыдущей короны умер, пока приложение работало, "
    "и её диалог восстановить нельзя. Прощального брифа нет — она не знала, что заканчивается.\n\n"
    "Ниже — выжимка, собранная из её транскрипта: правленые файлы, коммиты, затронутые хосты, заметки памяти, "
    "метрики. Это всё, что от неё осталось, зато факты в ней не зависят от чужой памяти.\n\n");
const QString plainOpening = QStringLiteral(
    "[quorvane] Ты — коронованная сессия, поднятая заново: процесс предыдущей короны умер, пока приложение работало. "
    "Ни диалога, ни брифа, ни выжимки от неё не осталось.\n\n"
    "Сориентируйся сам: прочитай memory/MEMORY.md и заметки, на которые он ссылается, загляни в `git log` и "
    "`git status` (в проекте и в открытых worktree).");
const QString workersHeader = QStringLiteral(
    "Под-агенты предыдущей короны вернулись вместе с тобой и снова твои — list()/status()/result() их видят, "
    "уведомления об их ходах придут тебе:\n");
const QString resultsNote = QStringLiteral(
    "\nПока короны не было, их ходы никто не принимал: первым делом прочитай result() каждого — работа могла быть "
    "закончена часы назад. Не спавни дубликаты и не закрывай их, не спросив владельца.");
const QString dutyNote = QStringLiteral(
    "Продакшн-мониторинг живёт в отдельной дежурной вкладке (🛡️) и смерть короны его не задела. НЕ поднимай Monitor "
    "у себя.");
const QString closing = QStringLiteral(
    "Ответь владельцу ОДНИМ коротким абзацем: где остановилась работа и какой следующий шаг ты видишь. Дальше жди "
    "указаний — сам ничего не начинай.");
}

bool CrownColdRestore::fileExists(const QString &path)
{
    return QFileInfo::exists(path);
}

std::optional<CrownColdRestore::Plan> CrownColdRestore::plan(const QList<SessionPersistence::SavedSession> &records,
                                                             const TranscriptExists &transcriptExists)
{
    for (qsizetype i = 0; i < records.size(); ++i) {
        const auto &r = records.at(i);
        // The tabID test must stay ahead of the worker search, which dereferences it.
        if (!isCrown(r) || !r.exited.value_or(false) || !r.tabID || !hasLiveWorker(records, *r.tabID))
            continue;
        const auto provider = AgentRegistry::provider(r.agentType.value_or(QStringLiteral("claude")));
        if (!provider || !provider->canBuildSessionRecap())
            continue;
        // Asked last, so the disk is consulted only for a record that passed every other test.
        if (!r.transcriptPath || r.transcriptPath->isEmpty() || !transcriptExists(*r.transcriptPath))
            continue;
        // The index is a position in the list passed in and holds only while that list is
        // unchanged.
        return Plan{r.tabID, i, *r.transcriptPath};
    }
    return std::nullopt;
}

QString CrownColdRestore::prompt(const std::optional<QString> &recapMarkdown,
                                 const QList<RestartCrown::InheritedWorker> &liveWorkers, bool hasDutyWatcher)
{
    QStringList pieces;
    // A recap of nothing but whitespace counts as none, so the new crown is not promised a digest
    // that isn't there.
    if (recapMarkdown && !recapMarkdown->trimmed().isEmpty())
        pieces.append(recapOpening + *recapMarkdown);
    else
        pieces.append(plainOpening);
    if (!liveWorkers.isEmpty())
        pieces.append(workersHeader + RestartCrown::workerLines(liveWorkers) + resultsNote);
    if (hasDutyWatcher)
        pieces.append(dutyNote);
    pieces.append(closing);
    return pieces.join(QStringLiteral("\n\n"));
}
