/*
 * Checks the path of release notes from a feed to the screen: HTML is turned into plain text, JSON
 * bodies become a list of notes or nothing, and a window shows the notes picked for a stored build
 * number. The data-driven tests call WhatsNewFeed directly, while the window tests present notes
 * built by hand and read the text view back. The state they share is the last seen build in
 * UserDefaults, which presenting notes can raise and which is removed after every test function.
 * Two tests use inputs of about a million units and fail when the work takes longer than 30
 * seconds.
 */
#include "Platform/UserDefaults.h"
#include "Theme.h"
#include "TestRegistry.h"
#include "Updates/QRVNWhatsNewWindow.h"
#include "Updates/WhatsNewFeed.h"

#include <QTextBlock>
#include <QThread>
#include <QTextLayout>

#include <future>
#include <thread>
#include <QTextEdit>
#include <QtTest>

namespace TestFile_ReleaseNotesTest {
namespace {
const QString lastSeenKey = QString::fromLatin1(QRVNWhatsNewWindow::lastSeenBuildKey);

// Derives the version and date from the build, so a test can work out a heading by hand: build 130
// gives "1.130" and day 130 % 28 + 1 = 19, hence "2026-12-19". The day stays within 1 to 28, and a
// single digit is padded, so build 140 gives "01".
ReleaseNote note(qint64 build, const QString &notes = QStringLiteral("<p>x</p>"))
{
    return {QStringLiteral("1.%1").arg(build), build, QStringLiteral("2026-12-%1").arg(build % 28 + 1, 2, 10, QLatin1Char('0')),
            notes};
}

// Each run of text with one format: "text|points|bold|colour".
QStringList runs(const QTextEdit &view)
{
    QStringList out;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
        // An empty block has no fragments and adds nothing here, so the blank line between two
        // notes has to be checked through toPlainText() instead.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // The size is read in pixels; a font sized in points would give -1. A colour that is
            // neither of the two theme colours is printed by its own name, so a failed comparison
            // shows what was used.
            out << QStringLiteral("%1|%2|%3|%4")
                       .arg(fragment.text())
                       .arg(format.font().pixelSize())
                       .arg(format.font().bold() ? QStringLiteral("bold") : QStringLiteral("regular"))
                       .arg(format.foreground().color() == Theme::text1()   ? QStringLiteral("text1")
                            : format.foreground().color() == Theme::text2() ? QStringLiteral("text2")
                                                                            : format.foreground().color().name());
        }
    }
    return out;
}
}

class ReleaseNotesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this after each test function and each data row, also after a failed one, so a
    // stored build cannot change what the next test sees.
    void cleanup() { UserDefaults::standard().remove(lastSeenKey); }

    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::newRow("upper-case list, an ampersand reference")
            << "<UL><LI>Faster tabs</LI><LI>Notes &amp; fixes</LI></UL>" << "• Faster tabs\n• Notes & fixes";
        // All four spellings count as a break, and the run of four is cut down to two newlines.
        QTest::newRow("four line breaks leave one empty line") << "one<br><br/><BR /><br>two" << "one\n\ntwo";
        QTest::newRow("a < with no > after it stops the removal") << "<b>bold</b> a < b" << "bold a < b";
        // The cut goes from the first < to the > of <i>, so "< b and <i>" disappears as if it were
        // one tag and "a " meets "c".
        QTest::newRow("from a < to the first > after it") << "a < b and <i>c" << "a c";
        QTest::newRow("paragraphs, other tags go, their words stay")
            << "<p>Hello <a href=\"https://x\">there</a></p><p>again</p><script>alert(1)</script>"
            << "Hello there\nagain\nalert(1)";
        QTest::newRow("the five references, exact case only")
            << "&lt;tag&gt; &quot;q&quot; it&#39;s &AMP; &nbsp;" << "<tag> \"q\" it's &AMP; &nbsp;";
        // &amp; is decoded before &lt;, so the text passes through "&lt;" and ends as one bracket.
        QTest::newRow("references in their order: &amp;lt; ends as <") << "&amp;lt;" << "<";
        // Tags have to be removed before the references are decoded; the other way round, the
        // decoded <b> would be cut out as a tag.
        QTest::newRow("decoded brackets are not tags") << "&lt;b&gt;kept&lt;/b&gt;" << "<b>kept</b>";
        QTest::newRow("blanks and line breaks trimmed") << "  \n<p> text </p>\n " << "text";
        QTest::newRow("empty") << "" << "";
    }
    void plainText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(WhatsNewFeed::plainText(html), text);
    }

    // A feed may hold 8 MiB of notes. Whatever their shape, their text is ready while the
    // owner still waits for the window: cutting a million tags one at a time held the
    // window's thread for many minutes.
    void plainTextOfAHugeFeed_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("textUnit");
        QTest::newRow("a million tags") << "<b>x" << "x";
        QTest::newRow("a million empty tags") << "y<>" << "y";
        // The bullet comes from the opening tag alone. Without a closing tag no line break
        // follows, so the expected text is the unit repeated with nothing in between.
        QTest::newRow("a million list items") << "<LI>z" << "• z";
        // Eight characters a million times make 8,000,000 bytes, just under 8 MiB (8,388,608).
        QTest::newRow("a million references") << "&amp;lt;" << "<";
    }
    void plainTextOfAHugeFeed()
    {
        QFETCH(QString, unit);
        QFETCH(QString, textUnit);
        // Shared with the work, which outlives a failed wait: it goes on, and the process
        // ends around it.
        const auto html = std::make_shared<const QString>(unit.repeated(1000000));
        const auto text = std::make_shared<QString>();
        QThread *work = QThread::create([html, text] { *text = WhatsNewFeed::plainText(*html); });
        work->start();
        // The wait gives up after 30 s and leaves the function on failure, so the thread object is
        // deleted only once it has finished; destroying a running QThread ends the process. The
        // result is also read only after that point and needs no lock.
        QVERIFY2(QTest::qWaitFor([work] { return work->isFinished(); }, 30000),
                 "the notes of a huge feed were still being cut after 30 s");
        delete work;
        // The exact length together with two units at each end stands in for comparing the whole
        // text. For the list items that is 3 × 1,000,000 characters.
        QCOMPARE(text->size(), textUnit.size() * 1000000);
        QVERIFY(text->startsWith(textUnit + textUnit));
        QVERIFY(text->endsWith(textUnit + textUnit));
    }

    // A note of one line a million characters long, as a feed may send it, is shown while
    // the owner still waits, wrapped at the window's width with every character kept:
    // wrapping it looked for a blank through the rest of the line once per shown line.
    void windowWrapsAHugeLineWithoutHanging()
    {
        // The emoji is a surrogate pair, so the line has 1,000,001 UTF-16 units, and a wrap point
        // put between the last two would damage the character.
        const QString line = QStringLiteral("x").repeated(999999) + QStringLiteral("😀");
        // present() runs on this thread, so the wait is kept by another one.
        std::promise<void> shown;
        // qFatal ends the whole process, because a test thread stuck in layout could not be told
        // to stop.
        std::thread watch([done = shown.get_future()] {
            if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                qFatal("a note of one huge line held the window's thread for 30 s");
        });
        QRVNWhatsNewWindow window;
        window.present({note(140, line)});
        // The promise must be fulfilled before join(), or the watcher would wait out its 30 s; the
        // join is needed because destroying a joinable std::thread terminates the process.
        shown.set_value();
        watch.join();
        QString text = window.textView()->toPlainText();
        // Zero-width spaces may stand in the shown text as places to wrap; once they are taken
        // out, the line must equal the one passed in.
        text.remove(QChar(0x200B));
        QCOMPARE(text, QStringLiteral("v1.140 — 2026-12-01\n") + line);
        QTextBlock body = window.textView()->document()->lastBlock();
        QVERIFY(body.layout()->lineCount() > 1000);
        window.window()->close();
        QTRY_VERIFY(!window.window());
    }

    // Every entry needs its four keys with their types; one bad entry spoils the document.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<qint64>>("builds"); // {-1}: unreadable
        QTest::newRow("valid, document order")
            << QByteArray(R"({"releases": [{"version": "1.3", "build": 3, "date": "d", "notes": "n", "extra": 1},
                                          {"version": "1.9", "build": 9, "date": "d", "notes": "n"}]})")
            << QList<qint64>{3, 9};
        // An empty list is a valid answer and differs from an unreadable one, which parse()
        // reports as no value at all.
        QTest::newRow("empty list") << QByteArray(R"({"releases": []})") << QList<qint64>{};
        QTest::newRow("an entry without date")
            << QByteArray(R"({"releases": [{"version": "1.3", "build": 3, "date": "d", "notes": "n"},
                                          {"version": "1.4", "build": 4, "notes": "n"}]})")
            << QList<qint64>{-1};
        QTest::newRow("an entry without notes") << QByteArray(R"({"releases": [{"version": "1", "build": 1, "date": "d"}]})")
                                                << QList<qint64>{-1};
        QTest::newRow("build as text") << QByteArray(R"({"releases": [{"version": "1", "build": "1", "date": "d", "notes": "n"}]})")
                                       << QList<qint64>{-1};
        QTest::newRow("build not whole") << QByteArray(R"({"releases": [{"version": "1", "build": 1.5, "date": "d", "notes": "n"}]})")
                                         << QList<qint64>{-1};
        QTest::newRow("version as number") << QByteArray(R"({"releases": [{"version": 1, "build": 1, "date": "d", "notes": "n"}]})")
                                           << QList<qint64>{-1};
        QTest::newRow("an entry that is no object") << QByteArray(R"({"releases": [7]})") << QList<qint64>{-1};
        QTest::newRow("no releases key") << QByteArray(R"({"notes": []})") << QList<qint64>{-1};
        QTest::newRow("not JSON") << QByteArray("<html>502</html>") << QList<qint64>{-1};
    }
    void parse()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<qint64>, builds);
        const std::optional<QList<ReleaseNote>> notes = WhatsNewFeed::parse(body);
        if (builds == QList<qint64>{-1}) {
            QVERIFY(!notes);
            return;
        }
        QVERIFY(notes);
        QList<qint64> got;
        for (const ReleaseNote &entry : *notes)
            got << entry.build;
        QCOMPARE(got, builds);
    }

    // The window: a heading per note in 13 bold primary, the notes in 11 regular
    // secondary, a blank line between notes, 480 by 420; the stored build never goes down.
    void windowShowsNotesAndRemembersTheHighestBuild()
    {
        UserDefaults::standard().setValue(lastSeenKey, 120);
        const QList<ReleaseNote> feed{note(130, QStringLiteral("<ul><li>A</li></ul>")), note(125, QStringLiteral("B")),
                                      note(118)};
        // With 120 stored, 130 and 125 are newer and stay in feed order, while 118 is left out.
        const QList<ReleaseNote> shown = WhatsNewFeed::toShow(feed, 120);
        QCOMPARE(shown, (QList<ReleaseNote>{feed.at(0), feed.at(1)}));

        QRVNWhatsNewWindow window;
        window.present(shown);
        QVERIFY(window.window()->isVisible());
        QCOMPARE(window.window()->windowTitle(), QStringLiteral("What's New"));
        QCOMPARE(window.window()->size(), QSize(480, 420));
        QVERIFY(window.textView()->isReadOnly());
        QCOMPARE(window.textView()->document()->documentMargin(), 16.0);
        QCOMPARE(QRVNWhatsNewWindow::heading(shown.first()), QStringLiteral("v1.130 — 2026-12-19"));
        QCOMPARE(runs(*window.textView()), (QStringList{"v1.130 — 2026-12-19|13|bold|text1", "• A|11|regular|text2",
                                                        "v1.125 — 2026-12-14|13|bold|text1",
                                                        "B|11|regular|text2"}));
        QCOMPARE(window.textView()->toPlainText(),
                 QStringLiteral("v1.130 — 2026-12-19\n• A\n\nv1.125 — 2026-12-14\nB"));
        QCOMPARE(UserDefaults::standard().integerValue(lastSeenKey), std::optional<qint64>(130));

        // Seen all: the first alone, and the number stays.
        window.present(WhatsNewFeed::toShow(feed, 130));
        QCOMPARE(window.textView()->toPlainText(), QStringLiteral("v1.130 — 2026-12-19\n• A"));
        // Build 118 is handed to the window directly, without toShow(), to check that presenting
        // an older note does not lower the stored 130.
        window.present({note(118)});
        QCOMPARE(UserDefaults::standard().integerValue(lastSeenKey), std::optional<qint64>(130));
        window.present({});
        QCOMPARE(window.textView()->toPlainText(), QString());
        window.window()->close();
        // The window pointer becomes null some time after close(), so it is polled instead of read
        // once.
        QTRY_VERIFY(!window.window());
    }
};

QRVN_TEST(ReleaseNotesTest)
} // namespace TestFile_ReleaseNotesTest

#include "ReleaseNotesTest.moc"
