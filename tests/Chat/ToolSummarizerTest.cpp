/*
 * Pins down the texts ToolSummarizer makes from a tool call: a one-line summary, a display name, a
 * shortened path and a JSON detail view. Most cases are table rows, each giving a tool name or
 * JSON input and the exact string expected. The summary rows parse their input into a JSON object
 * first, as the summarizer works on parsed values and not on raw text.
 */
#include "Chat/ToolSummarizer.h"
#include "TestRegistry.h"

#include <QDir>
#include <QtTest>

namespace TestFile_ToolSummarizerTest {
class ToolSummarizerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void summaries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("summary"); // "~" stands for the home folder

        // Read at run time, so the rows that expect "~" hold whatever home folder the tests run
        // under.
        const QString home = QDir::homePath();
        QTest::newRow("bash, two different lines") << "Bash" << QByteArray(R"({"command":"cd x\n  make  \n"})")
                                                   << "cd x \u2026";
        // The ellipsis stands for further text that differs. A second "make" adds nothing new, so
        // the first line is shown alone, unlike "cd x" followed by "make" above.
        QTest::newRow("bash, repeated line") << "Bash" << QByteArray(R"({"command":"make\nmake\n\n"})") << "make";
        // Three blanks are not an empty command, so the description is not consulted and trimming
        // leaves nothing to show. The next row has a truly empty command and does fall back.
        QTest::newRow("bash, blank command ignores the description")
            << "Bash" << QByteArray(R"({"command":"   ","description":"d"})") << "";
        QTest::newRow("bash, empty command uses the description")
            << "Bash" << QByteArray(R"({"command":"","description":" d "})") << "d";
        // Trimming removes blanks but must leave a carriage return in place.
        QTest::newRow("bash, carriage return is kept") << "Bash" << QByteArray(R"({"command":"a\r"})") << "a\r";
        QTest::newRow("bash output, shell id") << "BashOutput" << QByteArray(R"({"shell_id":"s1"})") << "s1";
        QTest::newRow("read under home") << "Read" << (R"({"file_path":")" + home.toUtf8() + R"(/src/a.cpp"})")
                                         << "~/src/a.cpp";
        QTest::newRow("read outside home") << "Read" << QByteArray(R"({"file_path":"/etc/hosts"})") << "/etc/hosts";
        QTest::newRow("glob, path only") << "Glob" << (R"({"path":")" + home.toUtf8() + R"(/w"})") << "~/w";
        QTest::newRow("grep, pattern and path") << "Grep" << QByteArray(R"({"pattern":"TODO","path":"/w"})")
                                                << "TODO  in  /w";
        QTest::newRow("task, subagent type") << "Task" << QByteArray(R"({"subagent_type":"general"})") << "general";
        // One entry takes the singular. A missing list and a value that is no list both count as 0
        // in the rows below.
        QTest::newRow("todo, one") << "TodoWrite" << QByteArray(R"({"todos":[{}]})") << "1 item";
        QTest::newRow("todo, none") << "TodoWrite" << QByteArray(R"({})") << "0 items";
        QTest::newRow("todo, not a list") << "TodoWrite" << QByteArray(R"({"todos":"x"})") << "0 items";
        QTest::newRow("web search") << "WebSearch" << QByteArray(R"({"query":" qt "})") << "qt";
        QTest::newRow("multi edit falls back to an abbreviated path")
            << "MultiEdit" << (R"({"edits":[],"file_path":")" + home.toUtf8() + R"(/f"})") << "~/f";
        // "task" wins over "prompt" although "prompt" comes first in the input. The line break in
        // its value brings the same ellipsis as for a command.
        QTest::newRow("mcp tool, preferred key order")
            << "mcp__q__spawn" << QByteArray(R"({"prompt":"p","task":"t\nmore"})") << "t \u2026";
        // "bb" and "cc" are both shorter than "ccc". They tie at two characters, and "alpha" sorts
        // before "zeta", so "cc" is chosen.
        QTest::newRow("no preferred key: shortest text, ties by key")
            << "Custom" << QByteArray(R"({"zeta":"bb","alpha":"cc","long":"ccc"})") << "cc";
        // Only strings directly in the input are candidates: the number is not converted, and the
        // "b" inside the nested object is not found.
        QTest::newRow("only numbers and objects") << "Custom" << QByteArray(R"({"n":1,"o":{"a":"b"}})") << "";
        // Under the rule for "Bash" this command would show as "x" with an ellipsis; the
        // lower-case name does not get that rule, and the description is shown.
        QTest::newRow("case matters: bash is not Bash")
            << "bash" << QByteArray(R"({"command":"x\ny","description":"d"})") << "d";
    }

    void summaries()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, input);
        QFETCH(QString, summary);
        QCOMPARE(ToolSummarizer::summary(name, QJsonDocument::fromJson(input).object()), summary);
    }

    void displayNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("mcp") << "mcp__quorvane__spawn" << "spawn";
        // With nothing after the last "__" there is no tool name to show, so this name and the
        // next stay whole.
        QTest::newRow("mcp alone") << "mcp__" << "mcp__";
        QTest::newRow("ends in __") << "mcp__server__" << "mcp__server__";
        QTest::newRow("built-in") << "Bash" << "Bash";
    }

    void displayNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(ToolSummarizer::displayName(name), shown);
    }

    void abbreviationIsAPlainPrefix()
    {
        // Only the leading characters are compared, not whole folder names: "/home/ann" is cut
        // from "/home/ann2/x" and "2/x" remains behind the tilde.
        QCOMPARE(ToolSummarizer::abbreviatePath("/home/ann2/x", QStringLiteral("/home/ann")), QStringLiteral("~2/x"));
        QCOMPARE(ToolSummarizer::abbreviatePath("/srv", QStringLiteral("")), QStringLiteral("/srv"));
    }

    void detailIsPrettyJson()
    {
        const QJsonObject input = QJsonDocument::fromJson(
            "{\"b\":[1,2.5,{\"x\":null}],\"a\":\"s/t \\\"q\\\"\\n\",\"e\":{},\"d\":[],\"c\":true,\"\\u00e9\":1}")
                                     .object();
        // The whole layout is fixed here: keys sorted, blanks on both sides of the colon, slashes
        // escaped, an empty list or object spread over three lines, and the accented letter
        // written as itself.
        QCOMPARE(ToolSummarizer::detail(input), QStringLiteral("{\n"
                                                               "  \"a\" : \"s\\/t \\\"q\\\"\\n\",\n"
                                                               "  \"b\" : [\n"
                                                               "    1,\n"
                                                               "    2.5,\n"
                                                               "    {\n"
                                                               "      \"x\" : null\n"
                                                               "    }\n"
                                                               "  ],\n"
                                                               "  \"c\" : true,\n"
                                                               "  \"d\" : [\n"
                                                               "\n"
                                                               "  ],\n"
                                                               "  \"e\" : {\n"
                                                               "\n"
                                                               "  },\n"
                                                               "  \"\u00e9\" : 1\n"
                                                               "}"));
        // An empty input gives no text at all, unlike the empty object nested above.
        QCOMPARE(ToolSummarizer::detail({}), QString());
    }

    void detailIsCutAt4000Characters_data()
    {
        QTest::addColumn<int>("extra"); // characters beyond 4000 in the pretty form
        QTest::newRow("exactly 4000") << 0;
        QTest::newRow("4001") << 1;
    }

    void detailIsCutAt4000Characters()
    {
        QFETCH(int, extra);
        // {\n  "k" : "<v>"\n} is 14 characters around the value.
        const QJsonObject input{{"k", QString(4000 - 14 + extra, QLatin1Char('v'))}};
        const QString detail = ToolSummarizer::detail(input);
        // A cut text is 4000 characters plus the ellipsis, 4001 in all. That is also the uncut
        // length when extra is 1, so the size cannot show that a cut took place; the check of the
        // ending does.
        QCOMPARE(detail.size(), extra ? 4001 : 4000);
        QCOMPARE(detail.endsWith(QStringLiteral("\u2026")), extra > 0);
    }
};

QRVN_TEST(ToolSummarizerTest)
} // namespace TestFile_ToolSummarizerTest

#include "ToolSummarizerTest.moc"
