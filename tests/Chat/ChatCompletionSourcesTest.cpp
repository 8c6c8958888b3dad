/*
 * Checks how the slash-command list is put together from folders on disk, how a description is
 * read out of front matter, and how a typed query narrows a list of items. The setup slot fills
 * the temporary home and one project folder once, and the slash-command rows then read those
 * folders without changing them. The other tests bring their own input: fresh folders, literal
 * text or items built from bare titles. Item lists are mostly flattened to strings before they are
 * compared, so that a mismatch can be read in the test log.
 */
#include "Chat/ChatCompletionFilter.h"
#include "Chat/ChatCompletionSources.h"
#include "Chat/FrontMatterParser.h"
#include "GitRepoFixture.h"
#include "TestHome.h"
#include "CompletionItems.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_ChatCompletionSourcesTest {
namespace {

using CompletionItems::titles;

using Kind = ChatCompletionItem::Kind;

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a new kind. A value outside the four gives an empty word, which describe() would show as
// "[]".
QString kindWord(Kind kind)
{
    switch (kind) {
    case Kind::builtinCommand:
        return QStringLiteral("builtin");
    case Kind::skillCommand:
        return QStringLiteral("skill");
    case Kind::userCommand:
        return QStringLiteral("user");
    case Kind::file:
        return QStringLiteral("file");
    }
    return {};
}

// One line per item: title, kind and description, so a failure shows the whole list.
QStringList describe(const QList<ChatCompletionItem> &items)
{
    QStringList out;
    for (const ChatCompletionItem &item : items) {
        // The three-argument arg() fills the markers in one pass, so a percent sign in a title is
        // not expanded again. An empty description leaves the blank after the bracket, which is
        // why some expected lines end in "[user] ".
        out << QStringLiteral("%1 [%2] %3").arg(item.title, kindWord(item.kind), item.subtitle);
        // A command has to insert its title plus one blank. Anything else adds a line here, so the
        // list differs from the expected one even when title, kind and description match.
        if (item.insertText != item.title + QLatin1Char(' '))
            out << QStringLiteral("  bad insert text: '%1'").arg(item.insertText);
    }
    return out;
}

void write(const QString &path, const QByteArray &content)
{
    // By default QVERIFY2 returns from this helper and not from its caller, so after a failed
    // write the running test is marked as failed but carries on with its next line.
    QVERIFY2(GitRepoFixture::writeFile(path, content), qPrintable(path));
}

QList<ChatCompletionItem> itemsTitled(const QStringList &titles)
{
    QList<ChatCompletionItem> items;
    for (const QString &title : titles) {
        // The leading slash picks the kind, so plain titles can drive both command and file rows.
        // "/model" inserts "/model ", while "readme.md" becomes a file that inserts "@readme.md ".
        const bool command = title.startsWith(QLatin1Char('/'));
        items.append({command ? Kind::userCommand : Kind::file, title, QString(),
                      (command ? QString() : QStringLiteral("@")) + title + QLatin1Char(' ')});
    }
    return items;
}

} // namespace

class ChatCompletionSourcesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The user's folders under the temporary HOME, found through the default paths, and a
    // project's own commands over them.
    void initTestCase()
    {
        const QString home = TestHome::path();
        // Comparing before the first write keeps the fixture inside the temporary home: if a
        // default path pointed elsewhere, the setup would return here and write nothing there.
        QCOMPARE(CommandCompletionSource::defaultDirectory(), home + QStringLiteral("/.claude/commands"));
        QCOMPARE(SkillCompletionSource::defaultDirectory(), home + QStringLiteral("/.claude/skills"));
        const QString commands = CommandCompletionSource::defaultDirectory();
        // Has the same name as the built-in /model, so the expected lists hold one /model, of the
        // user kind and with this description.
        write(commands + QStringLiteral("/model.md"), "---\ndescription: Pick my usual model\n---\nUse opus.\n");
        write(commands + QStringLiteral("/Deploy.md"), "---\ndescription: \"Ship it\"\n---\n");
        // Just the final ".md" is taken off, which gives "/deploy.prod". Without front matter the
        // command is still listed, with an empty description.
        write(commands + QStringLiteral("/deploy.prod.md"), "No front matter here.\n");
        write(commands + QStringLiteral("/notes.txt"), "not a command\n");
        // This file and notes.txt must not show up in the lists: the name has to end in a
        // lower-case ".md".
        write(commands + QStringLiteral("/UPPER.MD"), "---\ndescription: the extension is case-sensitive\n---\n");
        // A folder whose name ends in ".md" is listed too, as "/x" with an empty description,
        // since there is no text to read from it.
        QVERIFY(QDir().mkpath(commands + QStringLiteral("/x.md")));
        const QString skills = SkillCompletionSource::defaultDirectory();
        // The command is named after the folder, "/review"; the name in the front matter is
        // ignored.
        write(skills + QStringLiteral("/review/SKILL.md"), "---\nname: other-name\ndescription: Review a change\n---\n");
        QVERIFY(QDir().mkpath(skills + QStringLiteral("/no-skill-file")));
        // A skill folder counts through its SKILL.md. This one has just a README, so neither the
        // folder nor this description may appear.
        write(skills + QStringLiteral("/no-skill-file/README.md"), "---\ndescription: not read\n---\n");
        // A folder starting with a dot is hidden on Unix and left out by a default directory
        // listing, yet the skill is expected as "/.hidden".
        write(skills + QStringLiteral("/.hidden/SKILL.md"), "---\ndescription: Hidden skill\n---\n");
        write(skills + QStringLiteral("/stray.md"), "---\ndescription: a plain file is no skill\n---\n");
        m_project = TestHome::makeDir(QStringLiteral("slash-project"));
        // One project file collides with a user command and the next with a skill, so both kinds
        // of shadowing are covered by a single project folder.
        write(m_project + QStringLiteral("/.claude/commands/deploy.prod.md"), "---\ndescription: Project deploy\n---\n");
        write(m_project + QStringLiteral("/.claude/commands/review.md"), "---\ndescription: Project review\n---\n");
    }

    void slashCommands_data()
    {
        QTest::addColumn<bool>("withProject");
        QTest::addColumn<QStringList>("expected");
        // Code-point order: "." before upper case before lower case; the four kinds mixed.
        QTest::newRow("user commands, skills and built-ins")
            << false
            << QStringList{"/.hidden [skill] Hidden skill",
                           "/Deploy [user] Ship it",
                           "/clear [builtin] Start a new conversation",
                           "/compact [builtin] Summarize the conversation to save context",
                           "/deploy.prod [user] ",
                           "/help [builtin] Show help",
                           "/login [builtin] Authenticate with Claude",
                           "/model [user] Pick my usual model",
                           "/resume [builtin] Resume a previous conversation",
                           "/review [skill] Review a change",
                           "/usage [builtin] Show plan usage and limits",
                           "/x [user] "};
        // Differs from the row above in two lines: /deploy.prod gains the project's description,
        // and /review changes from skill to user, the kind that project commands share. The list
        // still has twelve entries, because shadowing replaces an entry instead of adding a second
        // one.
        QTest::newRow("project commands shadow user commands and skills")
            << true
            << QStringList{"/.hidden [skill] Hidden skill",
                           "/Deploy [user] Ship it",
                           "/clear [builtin] Start a new conversation",
                           "/compact [builtin] Summarize the conversation to save context",
                           "/deploy.prod [user] Project deploy",
                           "/help [builtin] Show help",
                           "/login [builtin] Authenticate with Claude",
                           "/model [user] Pick my usual model",
                           "/resume [builtin] Resume a previous conversation",
                           "/review [user] Project review",
                           "/usage [builtin] Show plan usage and limits",
                           "/x [user] "};
    }
    void slashCommands()
    {
        QFETCH(bool, withProject);
        QFETCH(QStringList, expected);
        ChatCompletionPaths paths{SkillCompletionSource::defaultDirectory(), CommandCompletionSource::defaultDirectory(),
                                  std::nullopt};
        // Without a project the third path stays nullopt, and the files below m_project must then
        // leave no trace in the list.
        if (withProject)
            paths.projectCommandsDirectory = m_project + QStringLiteral("/.claude/commands");
        QCOMPARE(describe(ChatCompletionSources::slashCommands(paths)), expected);
    }

    // Folders that are missing or are files give nothing; the built-ins stay, in order.
    void missingFoldersLeaveTheBuiltins()
    {
        // A plain file stands where the skills folder should be, and the user's commands folder
        // does not exist.
        const QString file = TestHome::makeDir(QStringLiteral("not-folders")) + QStringLiteral("/plain");
        write(file, "x");
        const ChatCompletionPaths paths{file, QStringLiteral("/nonexistent/commands"), QStringLiteral("")};
        QStringList builtinTitles = titles(BuiltinCommandSource::items());
        // The source itself keeps a hand-picked order that starts with /model. slashCommands()
        // sorts, so its result is compared with a sorted copy that starts with /clear.
        QCOMPARE(builtinTitles, (QStringList{"/model", "/clear", "/compact", "/usage", "/resume", "/help", "/login"}));
        builtinTitles.sort();
        QCOMPARE(titles(ChatCompletionSources::slashCommands(paths)), builtinTitles);
    }

    // A repository's folder of many links to one file with a long description: the items
    // share that one description rather than each holding its own copy of it, which
    // filled memory until the process died.
    void linksToOneFileShareTheirDescription_data()
    {
        QTest::addColumn<bool>("skills");
        QTest::newRow("command files") << false;
        QTest::newRow("skill folders") << true;
    }
    void linksToOneFileShareTheirDescription()
    {
        QFETCH(bool, skills);
        const QString folder =
            TestHome::makeDir(skills ? QStringLiteral("linked-skills") : QStringLiteral("linked-commands"));
        // 256 * 1024 characters take 512 KiB as UTF-16, so fifty separate copies would need about
        // 25 MiB where one shared buffer is enough.
        const QString description(256 * 1024, QLatin1Char('d'));
        const QString target = TestHome::makeDir(QStringLiteral("link-target-%1").arg(skills));
        write(target + QStringLiteral("/SKILL.md"), "---\ndescription: " + description.toUtf8() + "\n---\n");
        const int links = 50;
        for (int i = 0; i < links; ++i) {
            // Padding to three digits gives c000 to c049, so the names have equal length and sort
            // in number order.
            const QString name = QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0'));
            const QString link = folder + QLatin1Char('/') + name + (skills ? QString() : QStringLiteral(".md"));
            // A skill link points at the folder that holds SKILL.md, a command link at the file
            // itself. The command link also needs the ".md" ending, or the loader would pass over
            // it.
            QVERIFY(QFile::link(skills ? target : target + QStringLiteral("/SKILL.md"), link));
        }
        const QList<ChatCompletionItem> items =
            skills ? SkillCompletionSource::load(folder) : CommandCompletionSource::load(folder);
        QCOMPARE(items.size(), links);
        for (const ChatCompletionItem &item : items) {
            QCOMPARE(item.subtitle, description);
            // Comparing the text again would not reveal a copy, so the buffer addresses are
            // compared. constData() matters here, because it does not detach a shared string.
            QVERIFY2(item.subtitle.constData() == items.first().subtitle.constData(), qPrintable(item.title));
        }
    }

    void frontMatter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "<none>" for no description
        const QString none = QStringLiteral("<none>");
        QTest::newRow("plain") << "---\ndescription: Plain words here\n---\nbody" << "Plain words here";
        // Blanks and tabs are dropped around the value, the key may be indented, and the fence
        // lines may have blanks on either side.
        QTest::newRow("blanks around the value and the fences") << "---  \n  description:\t spaced \t\n --- \n"
                                                               << "spaced";
        QTest::newRow("double quotes") << "---\ndescription: \"Quoted: yes\"\n---" << "Quoted: yes";
        QTest::newRow("doubled quote stays") << "---\ndescription: 'It''s here'\n---" << "It''s here";
        QTest::newRow("quote at one end only") << "---\ndescription: \"open\n---" << "\"open";
        // The lone character is both the first and the last one, so quotes may be stripped from
        // values of at least two characters; otherwise this one would lose its text.
        QTest::newRow("a lone quote") << "---\ndescription: \"\n---" << "\"";
        QTest::newRow("empty value") << "---\ndescription:\n---" << "";
        QTest::newRow("literal block") << "---\ndescription: |\n  one\n\n  three\nname: x\n---" << "one\n\nthree";
        // Folding joins the lines with one blank, and the empty line counts as a line: "one", ""
        // and "two" give "one  two" with two blanks.
        QTest::newRow("folded block") << "---\ndescription: >\n  one\n\n  two\n---" << "one  two";
        QTest::newRow("folded strip") << "---\ndescription: >-\n  a\n  b\n---" << "a b";
        QTest::newRow("relative indentation is lost") << "---\ndescription: |\n  a\n      b\n---" << "a\nb";
        QTest::newRow("bar and plus are taken literally") << "---\ndescription: |+\n  kept\n---" << "|+";
        QTest::newRow("tab-indented block is empty") << "---\ndescription: |\n\tone\n\ttwo\n---" << "";
        // The key sits at indent 2. The line at indent 4 belongs to the block, and "other" at
        // indent 2 ends it.
        QTest::newRow("a block ends at the key's indent")
            << "---\nmeta:\n  description: >\n    a\n  other: b\n---" << "a";
        QTest::newRow("nested key counts") << "---\nmeta:\n  description: Nested\n---" << "Nested";
        QTest::newRow("first description wins") << "---\ndescription: one\ndescription: two\n---" << "one";
        QTest::newRow("CRLF has no front matter") << "---\r\ndescription: x\r\n---\r\n" << none;
        QTest::newRow("no closing line") << "---\ndescription: x\n" << none;
        QTest::newRow("no front matter") << "description: x\n" << none;
        QTest::newRow("key is case-sensitive") << "---\nDescription: x\n---" << none;
        QTest::newRow("key outside the front matter") << "---\nname: a\n---\ndescription: x\n" << none;
        QTest::newRow("empty text") << "" << none;
    }
    void frontMatter()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(FrontMatterParser::description(text).value_or(QStringLiteral("<none>")), expected);
    }

    void filter_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");
        const QStringList commands{"/compact", "/remodel", "/model", "/Models"};
        const QStringList files{"docs/readme.md", "readme.md", "src/read/x.c", "README.txt", "notes.md"};
        QTest::newRow("empty query keeps the order") << commands << "" << 50 << commands;
        QTest::newRow("empty query is cut to the limit") << commands << "" << 2 << QStringList{"/compact", "/remodel"};
        // A command's prefix is looked for after its slash: "mod" begins "model" and "Models" but
        // lies inside "remodel". Each group keeps the input order, so /remodel moves from second
        // place to last.
        QTest::newRow("prefix group before substring group")
            << commands << "mod" << 50 << QStringList{"/model", "/Models", "/remodel"};
        QTest::newRow("case does not matter") << commands << "MOD" << 50 << QStringList{"/model", "/Models", "/remodel"};
        QTest::newRow("the limit cuts the joined groups") << commands << "mod" << 2 << QStringList{"/model", "/Models"};
        QTest::newRow("a slash in the query matches nothing") << commands << "/m" << 50 << QStringList{};
        // The prefix is that of the whole path. "docs/readme.md" therefore lands in the second
        // group although its file name starts with "read".
        QTest::newRow("files: a path that begins with the query first")
            << files << "read" << 50 << QStringList{"readme.md", "README.txt", "docs/readme.md", "src/read/x.c"};
        QTest::newRow("no match") << files << "zzz" << 50 << QStringList{};
        QTest::newRow("limit 0") << files << "read" << 0 << QStringList{};
        // Both sides are brought to one Unicode form before comparing, but the accent still
        // counts, so "cafe.txt" is not found. The title comes back in the form it was given.
        QTest::newRow("decomposed query finds a composed title")
            << QStringList{"caf\u00E9.txt", "cafe.txt"} << "cafe\u0301" << 50 << QStringList{"caf\u00E9.txt"};
        QTest::newRow("composed query finds a decomposed title")
            << QStringList{"cafe\u0301.txt"} << "caf\u00E9" << 50 << QStringList{"cafe\u0301.txt"};
        QTest::newRow("upper-case non-ASCII") << QStringList{"\u00C9t\u00E9.md"} << "\u00E9T" << 50
                                              << QStringList{"\u00C9t\u00E9.md"};
    }
    void filter()
    {
        QFETCH(QStringList, items);
        QFETCH(QString, query);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        QCOMPARE(titles(ChatCompletionFilter::filter(itemsTitled(items), query, limit)), expected);
    }

    // The description is shown, never matched.
    void subtitleIsNotMatched()
    {
        // "Show" begins the descriptions of /usage and /help but is part of no title, so a match
        // on descriptions would return two items.
        QCOMPARE(ChatCompletionFilter::filter(BuiltinCommandSource::items(), QStringLiteral("show"), 50).size(), 0);
        // None of the three titles begins with "o" after its slash, so they form one group in the
        // source's own order. /clear and /resume have an "o" in their descriptions alone and must
        // stay out.
        QCOMPARE(titles(ChatCompletionFilter::filter(BuiltinCommandSource::items(), QStringLiteral("o"), 50)),
                 (QStringList{"/model", "/compact", "/login"}));
    }

private:
    // Root of the project folder, set once in initTestCase() and read by the slashCommands() row
    // that has a project.
    QString m_project;
};

QRVN_TEST(ChatCompletionSourcesTest)
} // namespace TestFile_ChatCompletionSourcesTest

#include "ChatCompletionSourcesTest.moc"
