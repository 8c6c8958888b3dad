/*
 * Drives the restart panel by itself, with no coordinator or project window. The tests move it
 * between waiting, review and dismissed, and check that each state sets the size, the visible
 * parts and the callbacks without leftovers from the one before. The panel sits in a plain parent
 * widget that owns it. Long texts are covered too: the brief scrolls, while the status and issues
 * labels are cut.
 */
#include "QRVNClampedLabel.h"
#include "QRVNRestartCrownPanel.h"
#include "TestRegistry.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

namespace TestFile_RestartCrownPanelTest {
namespace {
// The callbacks keep the raw pointers, so both counters must outlive any click on a panel that
// shows this review.
QRVNRestartCrownPanel::Review review(int *primary, int *cancel, const QString &brief = QStringLiteral("## Что сделано\n"))
{
    QRVNRestartCrownPanel::Review r;
    r.status = QStringLiteral("Корона закончила за 42с. 2 строк, разделов 1 из 4 → .quorvane/handoff.md");
    r.issues = QStringLiteral("Нет разделов: Открытые хвосты.");
    r.brief = brief;
    r.primaryTitle = QStringLiteral("Перезапустить корону");
    r.onPrimary = [primary] { ++*primary; };
    r.onCancel = [cancel] { ++*cancel; };
    return r;
}
}

class RestartCrownPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Waiting, review and waiting again: heights, what shows, and the spinner.
    void statesSwitchLayout()
    {
        QWidget content;
        content.resize(1000, 700);
        auto *panel = new QRVNRestartCrownPanel(&content);
        QVERIFY(panel->isHidden());
        QVERIFY(!panel->isVisibleForUpdates());
        // Places the panel 24 pixels from the right edge: x is 1000 - 24 - 460 = 516 and y is 600
        // - 116 = 484. QRect counts the last pixel row as bottom, so bottom is 484 + 116 - 1 =
        // 599.
        panel->setGeometry(1000 - 24 - 460, 600 - 116, 460, 116);
        const int bottom = panel->geometry().bottom();

        int primary = 0, cancel = 0;
        panel->presentWaiting(QStringLiteral("Собираю выжимку из транскрипта короны…"), [&] { ++cancel; });
        // The parent is never shown in this test, so isVisible would be false throughout. isHidden
        // reads the panel's own flag and works without a screen.
        QVERIFY(!panel->isHidden());
        QVERIFY(panel->isVisibleForUpdates());
        QVERIFY(panel->isSpinning());
        QCOMPARE(panel->size(), QSize(460, 116));
        QVERIFY(panel->briefView()->isHidden());
        QVERIFY(panel->primaryButton()->isHidden());
        QCOMPARE(panel->cancelButton()->text(), QStringLiteral("Отмена"));

        panel->presentReview(review(&primary, &cancel));
        // With the bottom held at 599, growing from 116 to 440 moves the top from 484 up to 160.
        QCOMPARE(panel->size(), QSize(460, 440));
        QCOMPARE(panel->geometry().bottom(), bottom); // grows upwards
        QCOMPARE(panel->briefHeight(), 260);
        QVERIFY(!panel->isSpinning());
        QVERIFY(!panel->briefView()->isHidden());
        QVERIFY(panel->briefView()->isReadOnly());
        QVERIFY(!panel->primaryButton()->isHidden());
        QCOMPARE(panel->primaryButton()->text(), QStringLiteral("Перезапустить корону"));
        QCOMPARE(panel->issuesLabel()->text(), QStringLiteral("Нет разделов: Открытые хвосты."));

        // Going back to waiting has to undo the review: the brief area shrinks to 0 and the issues
        // text is emptied, so its label asks for no height.
        panel->presentWaiting(QStringLiteral("again"), [&] { ++cancel; });
        QCOMPARE(panel->size(), QSize(460, 116));
        QCOMPARE(panel->geometry().bottom(), bottom);
        QCOMPARE(panel->briefHeight(), 0);
        QVERIFY(panel->briefView()->isHidden());
        QVERIFY(panel->primaryButton()->isHidden());
        QCOMPARE(panel->issuesLabel()->text(), QString());
        QCOMPARE(panel->issuesLabel()->sizeHint().height(), 0);
    }

    // Buttons run the stored callbacks; after dismissal a click does nothing.
    void buttonsFollowTheState()
    {
        QWidget content;
        auto *panel = new QRVNRestartCrownPanel(&content);
        int primary = 0, cancel = 0;
        panel->presentWaiting(QStringLiteral("wait"), [&] { ++cancel; });
        panel->cancelButton()->click();
        QCOMPARE(cancel, 1);
        QVERIFY(!panel->isHidden()); // only the coordinator dismisses
        panel->presentReview(review(&primary, &cancel));
        panel->primaryButton()->click();
        // Calls the handler directly after the real click. Both run the stored callback, which
        // stays in place after its first use, so the count is 2.
        panel->primaryClicked();
        QCOMPARE(primary, 2);
        panel->dismiss();
        QVERIFY(panel->isHidden());
        QVERIFY(!panel->isSpinning());
        // Direct calls get past the hidden buttons, so the unchanged counts show that dismiss
        // dropped the callbacks themselves.
        panel->primaryClicked();
        panel->cancelClicked();
        QCOMPARE(primary, 2);
        QCOMPARE(cancel, 1);
    }

    // A long brief scrolls inside its area; the panel keeps its height and starts at the top.
    void longBriefScrolls()
    {
        QWidget content;
        content.resize(1000, 800);
        auto *panel = new QRVNRestartCrownPanel(&content);
        int primary = 0, cancel = 0;
        QString brief;
        for (int i = 0; i < 200; ++i)
            brief += QStringLiteral("- строка %1\n").arg(i);
        panel->presentReview(review(&primary, &cancel, brief));
        content.show();
        // The scroll range is known only once the shown widget has been laid out, so the test
        // shows the parent and then waits.
        QTRY_VERIFY(panel->briefView()->verticalScrollBar()->maximum() > 0);
        QCOMPARE(panel->briefView()->verticalScrollBar()->value(), 0);
        QCOMPARE(panel->height(), 440);
        QCOMPARE(panel->briefView()->height(), 260);
    }

    // Status and issues wrap at 436 and are cut after the third line.
    void labelsCutAfterThreeLines_data()
    {
        QTest::addColumn<int>("words");
        QTest::addColumn<int>("lines");
        // With no words there are no lines at all, not one empty line, so the expected label
        // height is 0 as well.
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("one line") << 3 << 1;
        QTest::newRow("cut at three") << 400 << 3;
    }
    void labelsCutAfterThreeLines()
    {
        QFETCH(int, words);
        QFETCH(int, lines);
        QWidget content;
        auto *panel = new QRVNRestartCrownPanel(&content);
        QStringList text;
        for (int i = 0; i < words; ++i)
            text << QStringLiteral("слово%1").arg(i);
        panel->presentWaiting(text.join(' '), {});
        int primary = 0, cancel = 0;
        QRVNRestartCrownPanel::Review r = review(&primary, &cancel);
        r.issues = text.join(' ');
        // Order matters: the status label is checked while the waiting text is up, and only then
        // does presentReview fill the issues label and replace the status with its own.
        for (QRVNClampedLabel *label : {panel->statusLabel(), panel->issuesLabel()}) {
            if (label == panel->issuesLabel())
                panel->presentReview(r);
            QCOMPARE(label->visibleLines().size(), lines);
            // The height follows the lines kept, not the full text: 400 words still ask for three
            // line spacings.
            QCOMPARE(label->sizeHint().height(), lines * QFontMetrics(label->font()).lineSpacing());
            for (const QString &line : label->visibleLines())
                QVERIFY(QFontMetrics(label->font()).horizontalAdvance(line) <= 436);
            // The text must be cut at its end, not its start. The check on words also avoids
            // first() on an empty list.
            if (words)
                QVERIFY(label->visibleLines().first().startsWith(QStringLiteral("слово0 ")) || words < 2);
        }
    }
};

QRVN_TEST(RestartCrownPanelTest)
} // namespace TestFile_RestartCrownPanelTest

#include "RestartCrownPanelTest.moc"
