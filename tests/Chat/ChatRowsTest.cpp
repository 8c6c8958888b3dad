/*
 * Builds the chat row widgets straight from text, markdown or small structs and checks what they
 * show and how they react to clicks, tooltip events and new times. Slots ending in _data supply
 * the table rows that the slot of the same name fetches and runs once per row. Helpers build tool
 * calls, collect label texts and give a widget a real size, which clicks and tooltips need because
 * they depend on positions. Two things are shared by the whole process, the URL opener and the
 * tooltip, so the tests that touch them put them back.
 */
#include "ChatRows.h"
#include "Platform/UrlOpener.h"
#include "ShownToolTip.h"
#include "TestRegistry.h"
#include "Theme.h"

#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QToolTip>
#include <QtTest>

namespace TestFile_ChatRowsTest {
namespace {

// Stands in for the real opener, so that a click on a link is recorded and no browser starts. The
// callback argument is ignored, since open answers true at once.
class RecordingOpener : public UrlOpener
{
public:
    QList<QUrl> opened;
    bool open(const QUrl &url, const std::function<void()> &) override
    {
        opened << url;
        return true;
    }
};

// The name fills the first two fields of ToolCall, so calls with different names differ in both.
ToolCall call(const QString &name, const QString &summary = {}, const QString &detail = {})
{
    return ToolCall{name, name, summary, detail};
}

// Names run from Bash0 upwards, so groupOf(3) begins with the same calls as groupOf(5). No times
// are set, which leaves the duration out of the group's title.
ChatToolGroup groupOf(int calls)
{
    ChatToolGroup group;
    for (int i = 0; i < calls; ++i)
        group.calls << call(QStringLiteral("Bash%1").arg(i), QStringLiteral("ls"));
    return group;
}

// The text every descendant QLabel shows, in order.
QStringList labelTexts(QWidget *root)
{
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

// Shows the row at the given width and returns the same pointer; ownership stays with the caller.
QWidget *shown(QWidget *row, int width = 480)
{
    row->resize(width, 10);
    row->show();
    // heightForWidth is -1 for a widget whose height does not depend on its width; the size hint
    // is used then.
    row->resize(width, row->heightForWidth(width) > 0 ? row->heightForWidth(width) : row->sizeHint().height());
    // Delivers layout requests still waiting in the event queue, so that geometry is settled
    // before a test clicks or measures.
    QCoreApplication::sendPostedEvents();
    return row;
}

} // namespace

class ChatRowsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void crownRowBlocks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("proseViews");
        QTest::addColumn<QStringList>("codeTexts");

        // A text that is only a fence gives no prose view at all, not an empty one, and the line
        // feed before the closing fence is not part of the code.
        QTest::newRow("only a fenced block") << "```python\nprint(1)\n```" << 0 << QStringList{"print(1)"};
        QTest::newRow("prose around code") << "Run this:\n```\nmake\n```\nDone." << 2 << QStringList{"make"};
        QTest::newRow("prose only") << "**Hi** there" << 1 << QStringList{};
    }

    void crownRowBlocks()
    {
        QFETCH(QString, text);
        QFETCH(int, proseViews);
        QFETCH(QStringList, codeTexts);
        std::unique_ptr<QWidget> row(ChatRowBuilder::crownRow(text));
        QCOMPARE(row->findChildren<QWidget *>(QStringLiteral("chatProse")).size(), proseViews);
        QStringList codes;
        // Every label inside a code box is collected, so an extra label there, such as one for the
        // language, would fail the comparison.
        for (QWidget *box : row->findChildren<QWidget *>(QStringLiteral("chatCodeBlock")))
            codes << labelTexts(box);
        QCOMPARE(codes, codeTexts);
        // The language tag is shown nowhere.
        for (const QString &t : labelTexts(row.get()))
            QVERIFY(!t.contains(QStringLiteral("python")));
    }

    void labelsNeverReadMarkup()
    {
        const QString hostile = QStringLiteral("<b>bold</b><img src=x> <a href=\"file:///etc\">x</a>");
        std::unique_ptr<QWidget> notice(ChatRowBuilder::noticeRow(hostile));
        auto *label = qobject_cast<QLabel *>(notice.get());
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // The arrow prefix is added by the row; the rest must be the input, character for
        // character.
        QCOMPARE(label->text(), QStringLiteral("\u21B3 ") + hostile);
        ChatOwnerRowView owner(hostile, std::nullopt);
        QCOMPARE(owner.bodyText(), hostile);
        for (QLabel *l : owner.findChildren<QLabel *>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        // Prose runs are inserted as text: markup stays characters.
        ChatProseView prose(ChatMarkdown::inlineRuns(hostile), ChatFonts::system(13), Theme::text1());
        QCOMPARE(prose.document()->toPlainText(), hostile);
    }

    void proseLinksOpenOnlyForTheWeb_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("opened");
        QTest::newRow("https") << "[site](https://example.com/x)" << "https://example.com/x";
        QTest::newRow("file stays text") << "[secret](file:///etc/passwd)" << "";
        QTest::newRow("javascript stays text") << "[x](javascript:alert(1))" << "";
        QTest::newRow("mail autolink stays text") << "<me@example.com>" << "";
    }

    void proseLinksOpenOnlyForTheWeb()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, opened);
        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        // The opener lives on this stack frame and a failing QCOMPARE returns early, so the guard
        // clears the shared pointer on every way out. It is declared after the opener and
        // therefore runs before the opener is destroyed.
        auto restore = qScopeGuard([] { UrlOpener::setShared(nullptr); });
        ChatProseView prose(ChatMarkdown::inlineRuns(markdown), ChatFonts::system(13), Theme::text1());
        shown(&prose, 300);
        // Three pixels from the left at half height lands on the start of the single line, where
        // the link's text is.
        const QPoint inside(3, prose.height() / 2);
        QTest::mouseClick(&prose, Qt::LeftButton, {}, inside);
        QCOMPARE(opener.opened.isEmpty() ? QString() : opener.opened.first().toString(), opened);
        // Every link target, opened or not, is the run's tooltip; only web ones underline.
        const QTextCharFormat format = prose.document()->begin().begin().fragment().charFormat();
        QVERIFY(!format.toolTip().isEmpty());
        QCOMPARE(format.fontUnderline(), !opened.isEmpty());
    }

    // A tooltip shows the agent's text as it was written: a tool name, a command or a link
    // address that looks like markup is not rendered as markup (an image tag would be
    // drawn, a bold tag would swallow its brackets).
    void tooltipsShowAgentTextAsWritten_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("tool name") << "tool" << "<b>Bash</b>" << "<b>Bash</b>";
        // The entity must stay the five characters "&amp;" and not turn into "&". The expected
        // text also has the tool name and two blanks in front, as the group's summary does.
        QTest::newRow("group summary") << "group" << "<img src=\"file:///tmp/x.png\"> &amp; ls"
                                       << "Bash  <img src=\"file:///tmp/x.png\"> &amp; ls";
        QTest::newRow("link address") << "link" << "[a link](https://example.com/<h1>big</h1>)"
                                      << "https://example.com/<h1>big</h1>";
        // Rich text would fold the double blanks into one, so this row catches text that is
        // escaped without keeping its white space.
        QTest::newRow("plain text stays") << "tool" << "Read  two  blanks" << "Read  two  blanks";
    }

    void tooltipsShowAgentTextAsWritten()
    {
        QFETCH(QString, row);
        QFETCH(QString, text);
        QFETCH(QString, shown);
        std::unique_ptr<QWidget> widget;
        if (row == QLatin1String("tool")) {
            widget = std::make_unique<ChatToolRowView>(call(text));
        } else if (row == QLatin1String("group")) {
            ChatToolGroup group;
            group.calls << call(QStringLiteral("Bash"), text);
            widget = std::make_unique<ChatToolGroupRowView>(group);
        } else {
            widget = std::make_unique<ChatProseView>(ChatMarkdown::inlineRuns(text), ChatFonts::system(13), Theme::text1());
        }
        // The local QString named shown hides the helper of that name, hence the qualified call.
        TestFile_ChatRowsTest::shown(widget.get(), 300);
        const QPoint inside(3, widget->height() / 2);
        // The tooltip event is sent directly, so the test needs neither a real pointer nor the
        // hover delay.
        QHelpEvent help(QEvent::ToolTip, inside, widget->mapToGlobal(inside));
        QApplication::sendEvent(widget.get(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(shownToolTip(QToolTip::text()), shown);
        // The tooltip belongs to the application and not to the widget, so it would outlive this
        // table row.
        QToolTip::hideText();
    }

    void proseHeightFollowsWidth()
    {
        // Twenty words of 40 letters, with blanks to break at, need more lines at width 200 than
        // at 2000.
        ChatProseView prose(ChatMarkdown::inlineRuns(QString(40, 'w').append(" ").repeated(20)), ChatFonts::system(13),
                            Theme::text1());
        QVERIFY(prose.heightForWidth(200) > prose.heightForWidth(2000));
        QVERIFY(prose.heightForWidth(2000) > 0);
    }

    void toolRowToggles_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("shown");
        QTest::newRow("detail") << "{\n  \"command\": \"ls\"\n}" << "{\n  \"command\": \"ls\"\n}";
        QTest::newRow("empty detail") << "" << "(no arguments)";
    }

    void toolRowToggles()
    {
        QFETCH(QString, detail);
        QFETCH(QString, shown);
        ChatToolRowView row(call("Bash", "ls -la", detail));
        QCOMPARE(row.toolTip(), QStringLiteral("Bash"));
        QCOMPARE(row.chevronText(), QStringLiteral("\u25B8"));
        QVERIFY(!row.detailView());
        TestFile_ChatRowsTest::shown(&row);
        // A point near the top left hits the header line. The click opens the row here, and
        // toggle() closes it below, so both ways in are covered.
        QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(20, 5));
        QVERIFY(row.isExpanded());
        QCOMPARE(row.chevronText(), QStringLiteral("\u25BE"));
        QVERIFY(row.detailView());
        QCOMPARE(labelTexts(row.detailView()), QStringList{shown});
        row.toggle();
        QVERIFY(!row.detailView());
        QCOMPARE(row.chevronText(), QStringLiteral("\u25B8"));
    }

    void toolGroupBuildsCallRowsLazily()
    {
        ChatToolGroup group = groupOf(1);
        group.firstCallAt = QDateTime::fromMSecsSinceEpoch(1000000, Qt::UTC);
        // 3000 ms between the first call and the last result give the "3.0s" in the title.
        group.lastResultAt = group.firstCallAt->addMSecs(3000);
        ChatToolGroupRowView row(group);
        QCOMPARE(row.title(), QStringLiteral("1 tool call \u00B7 3.0s"));
        QCOMPARE(row.toolTip(), QStringLiteral("Bash0  ls"));

        row.setGroup(groupOf(3));
        QCOMPARE(row.callRows().size(), 0); // collapsed: nothing built
        row.toggle();
        QCOMPARE(row.callRows().size(), 3);
        const QList<ChatToolRowView *> built = row.callRows();
        row.toggle();
        row.toggle();
        QCOMPARE(row.callRows(), built); // built once, kept
        row.setGroup(groupOf(5));
        QCOMPARE(row.callRows().size(), 5);
        // Pointers are compared: growing from three calls to five keeps the first three row
        // widgets and builds only two more.
        QCOMPARE(row.callRows().mid(0, 3), built);
        QCOMPARE(row.title(), QStringLiteral("5 tool calls"));
    }

    void ownerDeliveryLine_data()
    {
        QTest::addColumn<bool>("undelivered");
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("lineShown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("resend");
        // The text reads "Queued" even while the line is hidden, so deliveryText() alone does not
        // tell whether anything is shown.
        QTest::newRow("neither") << false << false << false << "Queued" << false;
        QTest::newRow("queued") << false << true << true << "Queued" << false;
        QTest::newRow("undelivered") << true << false << true << "Not delivered" << true;
        // Undelivered wins over queued. Queued is set last in the test, so this also shows that it
        // does not replace the text or hide the resend button.
        QTest::newRow("undelivered and queued") << true << true << true << "Not delivered" << true;
    }

    void ownerDeliveryLine()
    {
        QFETCH(bool, undelivered);
        QFETCH(bool, queued);
        QFETCH(bool, lineShown);
        QFETCH(QString, text);
        QFETCH(bool, resend);
        ChatOwnerRowView row(QStringLiteral("hello"), std::nullopt);
        shown(&row);
        row.setUndelivered(undelivered);
        row.setQueued(queued);
        QCOMPARE(row.isDeliveryLineShown(), lineShown);
        QCOMPARE(row.deliveryText(), text);
        QCOMPARE(row.isResendShown(), resend);
        int resent = 0;
        row.onResend = [&] { ++resent; };
        if (resend) {
            row.resendButton()->click();
            QCOMPARE(resent, 1);
        }
    }

    void ownerTimeAndBubble()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ChatOwnerRowView timed(QStringLiteral("hi"), now.addSecs(-180));
        QVERIFY(timed.hasTimeLabel());
        // The time is passed in, so the age is exactly 180 seconds, "3m ago", however slowly the
        // test runs.
        timed.refreshTime(now);
        QCOMPARE(timed.timeText(), QStringLiteral("3m ago"));
        ChatOwnerRowView untimed(QStringLiteral("hi"), std::nullopt);
        QVERIFY(!untimed.hasTimeLabel());

        // A short text gets a bubble just wide enough; a long one wraps at the row's room.
        shown(&timed, 600);
        QVERIFY(timed.bubbleWidth() < 100);
        // Puts a blank after every nine letters: 400 letters become 44 groups of nine and a rest
        // of four, which gives the text places to wrap.
        ChatOwnerRowView long_(QString(400, 'a').replace(QRegularExpression("(a{9})"), "\\1 "), std::nullopt);
        shown(&long_, 600);
        // For a row 600 wide the bubble stops at 528.
        QCOMPARE(long_.bubbleWidth(), 600 - 92 + 20);
    }

    void footerRefreshes()
    {
        // Without a start and an end there is nothing to say, and a later refresh must not make up
        // a text.
        ChatTurnFooterRowView empty(ChatTurnFooter{});
        QCOMPARE(empty.text(), QString());
        empty.refreshTime(QDateTime::currentDateTimeUtc().addDays(3));
        QCOMPARE(empty.text(), QString());

        // The end falls on the current time because the text is checked before any refreshTime
        // call and has to read "just now".
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-12);
        ChatTurnFooterRowView footer(ChatTurnFooter{start, start.addSecs(12)});
        QCOMPARE(footer.text(), QStringLiteral("Answered in 12s \u00B7 just now"));
        // 312 seconds after the start is 300 after the end, hence "5m ago"; the age counts from
        // the end, and the 12 seconds of answering stay fixed.
        footer.refreshTime(start.addSecs(12 + 300));
        QCOMPARE(footer.text(), QStringLiteral("Answered in 12s \u00B7 5m ago"));
    }
};

QRVN_TEST(ChatRowsTest)
} // namespace TestFile_ChatRowsTest

#include "ChatRowsTest.moc"
