/*
 * Checks the rules for restarting a crown session, using plain values with no window or running
 * session. Readiness turns a list of candidates into either a plan or one blocker. A handoff brief
 * is judged by its length and section headings, which also feed a one-line summary. The remaining
 * tests pin the texts of the startup and wrap-up prompts, including the order of their blocks.
 * Most expected strings are Russian and are compared exactly, so a change of wording in the tested
 * code has to be repeated here.
 */
#include "RestartCrown.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_RestartCrownTest {
using namespace RestartCrown;

namespace {
// Every call makes a fresh id, so comparing ids tells which candidate was chosen even when names
// are equal. The path follows from the name: "live" gives /t/live.jsonl.
CrownCandidate candidate(SessionRole role, bool exited, const QString &name = QStringLiteral("s"))
{
    CrownCandidate c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.agentID = QStringLiteral("claude");
    c.role = role;
    c.isExited = exited;
    c.transcriptPath = QStringLiteral("/t/") + name + QStringLiteral(".jsonl");
    return c;
}

// Builds a brief with the four section headings, filled up with body lines to the wanted count.
// The headings are put in regardless, so a count below four still gives four lines. A final feed
// adds one more line to what the checker counts.
QString lines(int count, bool finalFeed)
{
    QStringList list;
    list << QStringLiteral("## Что сделано") << QStringLiteral("## Открытые хвосты")
         << QStringLiteral("## Следующий шаг") << QStringLiteral("## Договорённости");
    while (list.size() < count)
        list << QStringLiteral("text");
    return list.join(QLatin1Char('\n')) + (finalFeed ? QStringLiteral("\n") : QString());
}
}

class RestartCrownTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readinessPicksTheFirstLiveCrown()
    {
        // The plain session and the exited crown come first on purpose: both must be passed over
        // to reach the third candidate.
        const QList<CrownCandidate> list{candidate(SessionRole::plain, false, "p"),
                                         candidate(SessionRole::orchestrator, true, "dead"),
                                         candidate(SessionRole::orchestrator, false, "live")};
        const Readiness r = readiness(list, QStringLiteral("/w/app"), false);
        QVERIFY(std::holds_alternative<Plan>(r));
        const Plan &plan = std::get<Plan>(r);
        QCOMPARE(plan.crownID, list.at(2).id);
        QCOMPARE(plan.name, QStringLiteral("live"));
        // The index counts the whole list and not just the crowns, so it is 2 here and not 0 or 1.
        QCOMPARE(plan.tabIndex, 2);
        QCOMPARE(plan.transcriptPath, list.at(2).transcriptPath);
        QCOMPARE(plan.handoffPath, QStringLiteral("/w/app/.quorvane/handoff.md"));
    }

    // Each row has exactly one expected blocker, also where several conditions hold, so the rows
    // fix the order of precedence too.
    void readinessBlockers_data()
    {
        QTest::addColumn<QList<CrownCandidate>>("candidates");
        QTest::addColumn<std::optional<QString>>("projectDir");
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<int>("blocker");
        const std::optional<QString> dir = QStringLiteral("/w");
        const QList<CrownCandidate> live{candidate(SessionRole::orchestrator, false)};
        // A plain session beside the duty one does not change the result, whereas an empty list
        // gives noCrown.
        QTest::newRow("duty and plain") << QList<CrownCandidate>{candidate(SessionRole::duty, false),
                                                                 candidate(SessionRole::plain, false)}
                                        << dir << false << int(Blocker::dutyOnly);
        QTest::newRow("empty") << QList<CrownCandidate>{} << dir << false << int(Blocker::noCrown);
        QTest::newRow("only an exited crown") << QList<CrownCandidate>{candidate(SessionRole::orchestrator, true)}
                                              << dir << false << int(Blocker::crownExited);
        // The folder is missing here as well, yet the restart already in progress is what gets
        // reported.
        QTest::newRow("in progress wins without a folder")
            << live << std::optional<QString>() << true << int(Blocker::alreadyRunning);
        QTest::newRow("no folder") << live << std::optional<QString>() << false << int(Blocker::noProjectDir);
        // An optional that holds an empty string counts as having no folder, just like an empty
        // optional.
        QTest::newRow("empty folder") << live << std::optional<QString>(QString()) << false
                                      << int(Blocker::noProjectDir);
    }
    void readinessBlockers()
    {
        QFETCH(QList<CrownCandidate>, candidates);
        QFETCH(std::optional<QString>, projectDir);
        QFETCH(bool, inProgress);
        QFETCH(int, blocker);
        const Readiness r = readiness(candidates, projectDir, inProgress);
        QVERIFY(std::holds_alternative<Blocker>(r));
        QCOMPARE(int(std::get<Blocker>(r)), blocker);
        // A length check only: the blocker must come with a real sentence, but its wording is left
        // free.
        QVERIFY(blockerText(Blocker(blocker)).size() > 20);
    }

    void briefIssues_data()
    {
        QTest::addColumn<std::optional<QString>>("brief");
        QTest::addColumn<QList<BriefIssue>>("expected");
        QTest::addColumn<QString>("summary");
        // No brief at all and a brief of nothing but white space are separate issues with separate
        // summaries.
        QTest::newRow("absent") << std::optional<QString>() << QList<BriefIssue>{BriefIssue::missingBrief()}
                                << QStringLiteral("бриф не записан");
        QTest::newRow("blank") << std::optional<QString>(" \t\n\n  ") << QList<BriefIssue>{BriefIssue::emptyBrief()}
                               << QStringLiteral("бриф пуст");
        QTest::newRow("80 lines, no final feed") << std::optional<QString>(lines(80, false)) << QList<BriefIssue>{}
                                                 << QStringLiteral("80 строк, разделов 4 из 4");
        QTest::newRow("80 lines and a final feed")
            << std::optional<QString>(lines(80, true)) << QList<BriefIssue>{BriefIssue::tooLong(81)}
            << QStringLiteral("81 строк, разделов 4 из 4");
        // Headings are matched loosely. Indentation, the number of # signs, letter case, е in
        // place of ё, other endings and extra words are tolerated, and even "ХВОСТЫ" without its
        // first word is enough.
        QTest::newRow("indented capitals, e for yo")
            << std::optional<QString>("## Что сделано\n   ### ХВОСТЫ и прочее\n# следующие шаги\n## Договоренности")
            << QList<BriefIssue>{} << QStringLiteral("4 строк, разделов 4 из 4");
        // The order of the sections is no issue for the checker, although the wrap-up prompt asks
        // for a fixed one.
        QTest::newRow("reverse order") << std::optional<QString>(
            "## Договорённости\n## Следующий шаг\n## Открытые хвосты\n## Что сделано")
                                       << QList<BriefIssue>{} << QStringLiteral("4 строк, разделов 4 из 4");
        // The section's name stands in a line without a # sign, so it does not count and the
        // summary says 3 of 4.
        QTest::newRow("named in body text only")
            << std::optional<QString>("## Что сделано\nОткрытые хвосты: нет\n## Следующий шаг\n## Договорённости")
            << QList<BriefIssue>{BriefIssue::missingSections({QStringLiteral("Открытые хвосты")})}
            << QStringLiteral("4 строк, разделов 3 из 4");
        // One body line plus 90 copies of the same heading make 91 lines. The repeated heading
        // counts as one section, hence 1 of 4.
        QString longNoSections = QStringLiteral("x");
        for (int i = 0; i < 90; ++i)
            longNoSections += QStringLiteral("\n## Что сделано");
        // The length comes first in the issues, and the missing sections are listed in their
        // standard order.
        QTest::newRow("too long and missing, in that order")
            << std::optional<QString>(longNoSections)
            << QList<BriefIssue>{BriefIssue::tooLong(91),
                                 BriefIssue::missingSections({QStringLiteral("Открытые хвосты"),
                                                              QStringLiteral("Следующий шаг"),
                                                              QStringLiteral("Договорённости")})}
            << QStringLiteral("91 строк, разделов 1 из 4");
    }
    void briefIssues()
    {
        QFETCH(std::optional<QString>, brief);
        QFETCH(QList<BriefIssue>, expected);
        QFETCH(QString, summary);
        QCOMPARE(issues(brief), expected);
        QCOMPARE(briefSummary(brief), summary);
    }

    void recapTranscriptOnlyForRecapAgents()
    {
        // A path comes back only when the agent is one that supports recaps and the path is not
        // empty. Any other combination below gives nothing.
        QCOMPARE(recapTranscript(QStringLiteral("claude"), QStringLiteral("/t/a.jsonl")),
                 std::optional<QString>(QStringLiteral("/t/a.jsonl")));
        QVERIFY(!recapTranscript(QStringLiteral("codex"), QStringLiteral("/t/a.jsonl")));
        QVERIFY(!recapTranscript(QStringLiteral("claude"), QString()));
        QVERIFY(!recapTranscript(QStringLiteral("claude"), std::nullopt));
    }

    void busyStates()
    {
        QVERIFY(isBusy(SessionState::generating));
        QVERIFY(isBusy(SessionState::thinking));
        QVERIFY(!isBusy(SessionState::idle));
        QVERIFY(!isBusy(SessionState::exited));
    }

    void startupPromptBlocks()
    {
        const QString blank = startupPrompt(QStringLiteral(" \n\t"), {}, false);
        QVERIFY(blank.startsWith(QStringLiteral("[quorvane] ")));
        QVERIFY(blank.contains(QStringLiteral("Прощальный бриф она записать не успела")));
        // A blank brief must produce the very same prompt as no brief, including the remark that
        // none was written.
        QCOMPARE(blank, startupPrompt(std::nullopt, {}, false));

        const QString brief = QStringLiteral("\n## Что сделано\nвсё \n");
        // The workers are passed as b, then a, and the check below expects that order, so they are
        // not sorted.
        const QString full = startupPrompt(brief, {{"b", "2"}, {"a", "1"}}, true);
        QVERIFY(full.contains(QStringLiteral("`.quorvane/handoff.md`")));
        // The brief goes in untouched. Its own leading and trailing line feeds stay, in addition
        // to the blank lines around it.
        QVERIFY(full.contains(QStringLiteral("оставила.\n\n") + brief + QStringLiteral("\n\nПрочитай его")));
        QVERIFY(full.contains(QStringLiteral("придут тебе:\n- b (session_id: 2)\n- a (session_id: 1)\nНе спавни")));
        const qsizetype workers = full.indexOf(QStringLiteral("\n\nОт предыдущей короны"));
        const qsizetype duty = full.indexOf(QStringLiteral("\n\nПродакшн-мониторинг"));
        // indexOf() gives -1 for a missing block, so this proves that both blocks are present and
        // that the workers come before the duty part.
        QVERIFY(workers > 0 && duty > workers);
        QVERIFY(full.endsWith(QStringLiteral("ради расставания с которым дежурную вкладку и завели.")));
    }

    void wrapUpPromptParts()
    {
        const QString with = wrapUpPrompt(QStringLiteral("## Выжимка сессии"), QStringLiteral("/w/.quorvane/handoff.md"));
        QVERIFY(with.startsWith(QStringLiteral("[quorvane] ПЕРЕЗАПУСК КОРОНЫ — подведи итоги сессии.\n\n")));
        // The recap stands between the heading and the numbered steps, separated by blank lines.
        QVERIFY(with.contains(QStringLiteral("\n\n## Выжимка сессии\n\nСделай по порядку:\n")));
        QVERIFY(with.contains(QStringLiteral("4. Бриф: ПЕРЕЗАПИШИ файл `/w/.quorvane/handoff.md` целиком — Write, не "
                                             "Edit и не дописывание в конец.")));
        // The same limit of 80 lines that the brief check applies, so the two have to be changed
        // together.
        QVERIFY(with.contains(QStringLiteral("\n\nТребования к брифу:\n- не длиннее 80 строк.")));
        QVERIFY(with.contains(QStringLiteral("- ровно эти разделы, в этом порядке:\n  ## Что сделано\n  ## Открытые "
                                             "хвосты\n  ## Следующий шаг\n  ## Договорённости\n")));
        QVERIFY(with.contains(QStringLiteral("\n\nВсё это сделай САМ, не спавни под-агентов")));
        QVERIFY(with.endsWith(QStringLiteral("\n\nКогда закончишь — одной строкой скажи, что бриф записан. Больше "
                                             "ничего не начинай: сессия закрывается.")));
        // Without a recap a note takes its place and tells the session to mark its facts as
        // unchecked. The steps follow as before.
        const QString without = wrapUpPrompt(std::nullopt, QStringLiteral("/w/h.md"));
        QVERIFY(without.contains(QStringLiteral(
            "\n\n(выжимку собрать не удалось — транскрипт этой сессии недоступен. Опирайся на свою память и на `git "
            "log`, и отметь в брифе, что факты не сверены.)\n\nСделай по порядку:\n")));
        // The whole text, so that a change of wording is a visible decision.
        QFile golden(QStringLiteral(QRVN_TEST_FIXTURES "/crown-cold-restore/wrap-up.txt"));
        // Setting the variable, even to an empty value, rewrites the fixture from the current text
        // and compares nothing. A run without it is needed afterwards to test against the new
        // file.
        if (qEnvironmentVariableIsSet("QRVN_WRITE_GOLDEN")) {
            QVERIFY(golden.open(QIODevice::WriteOnly));
            golden.write(with.toUtf8());
        } else {
            QVERIFY(golden.open(QIODevice::ReadOnly));
            // The stored text is the variant with the recap, so changing the arguments given to
            // wrapUpPrompt() above also calls for a new fixture.
            QCOMPARE(QString::fromUtf8(golden.readAll()), with);
        }
    }
};

QRVN_TEST(RestartCrownTest)
} // namespace TestFile_RestartCrownTest

#include "RestartCrownTest.moc"
