/*
 * Decides whether a crown session can be replaced, and supplies the prompts and checks around its
 * handoff brief. readiness() turns the list of sessions into a plan or a blocker; the wrap-up
 * prompt asks the old session for a brief, issues() and briefSummary() judge the result, and
 * startupPrompt() passes it to the successor. No progress is kept here: the caller carries the
 * plan from step to step. The checks take their headings from requiredSections(), whereas the
 * wrap-up prompt spells them out itself, so the two have to change together.
 */
#include "RestartCrown.h"

#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Agent/Catalog/ModelIdentifierRules.h"

#include <QDir>

namespace {
bool isBlank(const std::optional<QString> &text)
{
    return !text || text->trimmed().isEmpty();
}

// Only lines that start with '#' after trimming count, so a title mentioned in running text does
// not satisfy a section. Heading level, case and extra words do not matter: "### Хвосты на завтра"
// is accepted for «Открытые хвосты».
QStringList missingSectionTitles(const QString &brief)
{
    QStringList headings;
    for (const QString &piece : brief.split(QLatin1Char('\n'))) {
        const QString folded = ModelIdentifierRules::trimSpacesAndTabs(piece).toLower();
        if (folded.startsWith(QLatin1Char('#')))
            headings.append(folded);
    }
    QStringList missing;
    // One heading may satisfy several sections, and the order of the headings is not checked.
    // Titles come out in the order of requiredSections().
    for (const RestartCrown::Section &section : RestartCrown::requiredSections()) {
        bool present = false;
        for (const QString &heading : std::as_const(headings)) {
            for (const QString &marker : section.markers)
                present = present || heading.contains(marker);
        }
        if (!present)
            missing.append(section.title);
    }
    return missing;
}
}

// Markers are compared with headings already folded to lower case, so an upper-case letter in one
// would never match. The second marker of each section admits a looser form: a shorter name, a
// plural, or a spelling with е for ё, which lower-casing does not unify.
const QList<RestartCrown::Section> &RestartCrown::requiredSections()
{
    static const QList<Section> sections{
        {QStringLiteral("Что сделано"), {QStringLiteral("что сделано")}},
        {QStringLiteral("Открытые хвосты"), {QStringLiteral("открытые хвосты"), QStringLiteral("хвосты")}},
        {QStringLiteral("Следующий шаг"), {QStringLiteral("следующий шаг"), QStringLiteral("следующие шаги")}},
        {QStringLiteral("Договорённости"), {QStringLiteral("договорённости"), QStringLiteral("договоренности")}},
    };
    return sections;
}

// The order of the checks decides which reason is reported when several apply: a running restart
// comes first, then the missing folder, then the sessions.
RestartCrown::Readiness RestartCrown::readiness(const QList<CrownCandidate> &candidates,
                                                const std::optional<QString> &projectDir, bool restartInProgress)
{
    if (restartInProgress)
        return Blocker::alreadyRunning;
    if (!projectDir || projectDir->isEmpty())
        return Blocker::noProjectDir;
    bool anyCrown = false;
    // The index counts all candidates, not only crowns: for a plain session, an exited crown and a
    // living crown, the plan gets tabIndex 2. The first living crown wins.
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const CrownCandidate &c = candidates.at(i);
        if (c.role != SessionRole::orchestrator)
            continue;
        anyCrown = true;
        if (c.isExited)
            continue;
        // The handoff path is only composed, neither checked nor created: "/p" gives
        // "/p/.quorvane/handoff.md".
        return Plan{c.id, c.name, c.worktreePath, c.agentID, i, c.transcriptPath,
                    QDir(*projectDir).filePath(QStringLiteral(".quorvane/handoff.md"))};
    }
    // Reached only without a living crown. An exited crown outranks a duty session, so a window
    // with both reports crownExited.
    if (anyCrown)
        return Blocker::crownExited;
    for (const CrownCandidate &c : candidates) {
        if (c.role == SessionRole::duty)
            return Blocker::dutyOnly;
    }
    return Blocker::noCrown;
}

QString RestartCrown::blockerText(Blocker blocker)
{
    switch (blocker) {
    case Blocker::noCrown:
        return QStringLiteral("В этом окне нет коронованной сессии — перезапускать нечего.");
    case Blocker::dutyOnly:
        return QStringLiteral("В этом окне только дежурная вкладка (🛡️), а короны нет. Дежурный держит мониторы и "
                              "специально не перезапускается вместе с короной — поднимите корону обычным способом.");
    case Blocker::crownExited:
        return QStringLiteral("Корона уже завершилась: подводить итоги некому. Откройте новую корону обычным способом.");
    case Blocker::noProjectDir:
        return QStringLiteral("У окна нет проектной папки, поэтому бриф некуда положить.");
    case Blocker::alreadyRunning:
        return QStringLiteral("Перезапуск короны уже идёт.");
    }
    // All five enumerators return above; this serves only a value outside them.
    return {};
}

// RestartCrownCoordinator::poll() restarts its idle count whenever this is true.
bool RestartCrown::isBusy(SessionState state)
{
    return state == SessionState::generating || state == SessionState::thinking;
}

// Gives the path back only if the agent is known, its provider can build a recap and the path is
// not empty. Whether the file exists is not tested. Without a path no digest is built, and
// wrapUpPrompt() then says that the facts are unverified.
std::optional<QString> RestartCrown::recapTranscript(const QString &agentID,
                                                     const std::optional<QString> &transcriptPath)
{
    const auto provider = AgentRegistry::provider(agentID);
    if (!provider || !provider->canBuildSessionRecap() || !transcriptPath || transcriptPath->isEmpty())
        return std::nullopt;
    return transcriptPath;
}

// Fixed text around three variable parts: the digest, the handoff path and the line limit. Each
// heading demanded below must contain a marker from requiredSections(), or a brief that follows
// the prompt would be reported as incomplete.
QString RestartCrown::wrapUpPrompt(const std::optional<QString> &recapMarkdown, const QString &handoffPath)
{
    QString text = QStringLiteral(
        "[quorvane] ПЕРЕЗАПУСК КОРОНЫ — подведи итоги сессии.\n"
        "\n"
        "Эту сессию сейчас закроют, и на её месте поднимется новая корона. Первое, что она прочитает, — твой бриф. "
        "Сделай его таким, чтобы владельцу не пришлось ничего досказывать ей вручную.\n"
        "\n"
        "Ниже — выжимка, которую собрал не ты, а приложение из твоего собственного транскрипта (правленые файлы, "
        "коммиты, затронутые хосты, заметки памяти, метрики). Она помнит и то, что было до компактов, поэтому где "
        "она расходится с твоей памятью — верь выжимке.\n");
    // Tests presence, not content: an empty digest still takes the first branch and leaves just
    // blank lines.
    if (recapMarkdown)
        text += QLatin1Char('\n') + *recapMarkdown + QLatin1Char('\n');
    else
        text += QStringLiteral("\n(выжимку собрать не удалось — транскрипт этой сессии недоступен. Опирайся на свою "
                               "память и на `git log`, и отметь в брифе, что факты не сверены.)\n");
    text += QStringLiteral(
        "\nСделай по порядку:\n"
        "1. Память: обнови и дополни заметки в memory/ и строки-указатели на них в MEMORY.md.\n"
        "2. Документация: приведи проектные документы в соответствие с тем, что на самом деле сделано.\n"
        "3. Хвосты: проверь `git status` в проекте и в открытых worktree, посмотри, какие сессии под-агентов ещё "
        "живы, и назови всё, что не закоммичено.\n"
        "4. Бриф: ПЕРЕЗАПИШИ файл `");
    // Falls between a backtick that ends the previous literal and one that opens the next, so
    // edits to either must keep the pair.
    text += handoffPath;
    text += QStringLiteral(
        "` целиком — Write, не Edit и не дописывание в конец. Прежнее содержимое не сохраняй: что ещё актуально, "
        "перенеси в новый текст сам, устаревшее просто исчезнет.\n"
        "\n"
        "Требования к брифу:\n"
        "- не длиннее ");
    // The same constant that issues() checks against, so the demand and the check cannot drift
    // apart.
    text += QString::number(briefLineLimit);
    text += QStringLiteral(
        " строк. Новая сессия читает бриф целиком, а длинный бриф размоется первым же компактом — ровно той "
        "болезнью, от которой мы уходим.\n"
        "- ровно эти разделы, в этом порядке:\n"
        "  ## Что сделано\n"
        "  ## Открытые хвосты\n"
        "  ## Следующий шаг\n"
        "  ## Договорённости\n"
        "- в «Что сделано» — факты из выжимки твоими словами: зачем это делалось и чем закончилось.\n"
        "- конкретика вместо общих слов: пути, ветки, темы коммитов, имена сессий.\n"
        "- ничего не выдумывай: чего нет ни в выжимке, ни в твоей памяти, того не пиши.\n"
        "\n"
        "Всё это сделай САМ, не спавни под-агентов: это ритуал закрытия сессии, а не работа, которую можно "
        "поручить, — кроме тебя, никто не знает, что здесь происходило.\n"
        "\n"
        "Когда закончишь — одной строкой скажи, что бриф записан. Больше ничего не начинай: сессия закрывается.");
    return text;
}

// An empty list means the brief passes. A missing or blank brief is reported alone, while too many
// lines and missing sections can be reported together.
QList<RestartCrown::BriefIssue> RestartCrown::issues(const std::optional<QString> &brief)
{
    if (!brief)
        return {BriefIssue::missingBrief()};
    if (brief->trimmed().isEmpty())
        return {BriefIssue::emptyBrief()};
    QList<BriefIssue> found;
    // Line feeds plus one: "a\nb" counts as 2, and a final line feed adds one more piece.
    const qint64 pieces = brief->count(QLatin1Char('\n')) + 1;
    if (pieces > briefLineLimit)
        found.append(BriefIssue::tooLong(pieces));
    if (const QStringList missing = missingSectionTitles(*brief); !missing.isEmpty())
        found.append(BriefIssue::missingSections(missing));
    return found;
}

// Counts lines and sections the way issues() does, so both agree on the same brief. Three lines
// holding two of the required headings give "3 строк, разделов 2 из 4".
QString RestartCrown::briefSummary(const std::optional<QString> &brief)
{
    if (!brief)
        return QStringLiteral("бриф не записан");
    if (brief->trimmed().isEmpty())
        return QStringLiteral("бриф пуст");
    const qint64 pieces = brief->count(QLatin1Char('\n')) + 1;
    const qsizetype required = requiredSections().size();
    const qsizetype present = required - missingSectionTitles(*brief).size();
    return QString::number(pieces) + QStringLiteral(" строк, разделов ") + QString::number(present)
           + QStringLiteral(" из ") + QString::number(required);
}

// There is no line feed after the last entry, so startupPrompt() begins its next sentence with
// one. An empty list gives an empty text.
QString RestartCrown::workerLines(const QList<InheritedWorker> &workers)
{
    QStringList lines;
    for (const InheritedWorker &w : workers)
        lines.append(QStringLiteral("- ") + w.name + QStringLiteral(" (session_id: ") + w.sessionID
                     + QLatin1Char(')'));
    return lines.join(QLatin1Char('\n'));
}

// The first block is always present, in one of two forms; the workers and the duty watcher add
// theirs only when they exist. A blank line separates the blocks.
QString RestartCrown::startupPrompt(const std::optional<QString> &brief, const QList<InheritedWorker> &liveWorkers,
                                    bool hasDutyWatcher)
{
    QStringList blocks;
    // A brief of nothing but whitespace is treated like none, so the new session is not told to
    // read an empty text. The test also guards the dereference below.
    if (!isBlank(brief)) {
        blocks.append(QStringLiteral("[quorvane] Ты — новая коронованная сессия на месте предыдущей, которую только что "
                                     "закрыли по кнопке «Restart Crown». Ниже её прощальный бриф из "
                                     "`.quorvane/handoff.md` — это весь контекст, который она тебе оставила.\n\n")
                      + *brief
                      + QStringLiteral("\n\nПрочитай его, при необходимости сверься с memory/MEMORY.md и проектными "
                                       "доками, и ответь владельцу ОДНИМ коротким абзацем: что было сделано и какой "
                                       "следующий шаг ты видишь. Дальше жди указаний — сам ничего не начинай."));
    } else {
        blocks.append(QStringLiteral(
            "[quorvane] Ты — новая коронованная сессия на месте предыдущей, которую только что закрыли по кнопке "
            "«Restart Crown». Прощальный бриф она записать не успела, так что контекста от неё нет.\n\n"
            "Сориентируйся сам: прочитай memory/MEMORY.md и заметки, на которые он ссылается, загляни в `git log` и "
            "`git status`, и одним коротким абзацем доложи владельцу, где, по-твоему, остановилась работа. Дальше жди "
            "указаний."));
    }
    // Without this test an empty list would still announce inherited workers and then name none.
    if (!liveWorkers.isEmpty()) {
        blocks.append(QStringLiteral("От предыдущей короны тебе достались живые под-агенты — они по-прежнему твои, "
                                     "list()/status()/result() их видят, и уведомления об их ходах придут тебе:\n")
                      + workerLines(liveWorkers)
                      + QStringLiteral("\nНе спавни им дубликаты и не закрывай их, не спросив владельца."));
    }
    if (hasDutyWatcher) {
        blocks.append(QStringLiteral(
            "Продакшн-мониторинг живёт в отдельной дежурной вкладке (🛡️) и перезапуск короны его не задел — мониторы "
            "там продолжают работать. НЕ поднимай Monitor у себя: дублируешь все срабатывания и снова наберёшь тот "
            "контекст, ради расставания с которым дежурную вкладку и завели."));
    }
    return blocks.join(QStringLiteral("\n\n"));
}
