/*
 * Shows release notes in one reusable window and remembers the highest build shown. Each
 * presentation builds the window if none exists, refills its text, raises the stored build if
 * needed and then centres and shows it. Feed text is converted to plain text and given break
 * opportunities before it reaches the document. The window deletes itself on close, which clears
 * both guarded pointers, so the next presentation starts afresh.
 */
#include "Updates/QRVNWhatsNewWindow.h"

#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace {
QTextCharFormat format(int points, QFont::Weight weight, const QColor &colour)
{
    QTextCharFormat chars;
    QFont font = WindowText::monospaced(points, weight);
    chars.setFont(font);
    chars.setForeground(colour);
    return chars;
}

// The text with an invisible break opportunity in every long run without a blank. Wrapping
// a line that has none looks for one through the whole rest of the paragraph once per
// shown line, so a feed's single line of a million characters held the window for
// minutes; words of normal length wrap as before.
QString wrappable(const QString &text)
{
    // Counted in UTF-16 units. A run of 600 letters gets a break before the 257th and the 513th,
    // two in all, which is also the extra room reserved below.
    constexpr qsizetype longestRun = 256;
    QString out;
    out.reserve(text.size() + text.size() / longestRun);
    constexpr char16_t joiner = 0x200D;
    qsizetype run = 0;
    QChar previous;
    for (const QChar c : text) {
        // Never inside a character, its marks or a joined emoji.
        const bool inside = c.isLowSurrogate() || c.isMark() || c == joiner || previous == joiner;
        if (c.isSpace()) {
            run = 0;
        } else if (++run > longestRun && !inside) {
            // When the limit falls inside a joined character, the run keeps growing and the break
            // goes before the first later unit that may follow one. The unit just ahead of the
            // break opens the new run, hence 1 and not 0.
            out.append(QChar(0x200B));
            run = 1;
        }
        out.append(c);
        previous = c;
    }
    return out;
}
}

QRVNWhatsNewWindow::~QRVNWhatsNewWindow() = default;

QString QRVNWhatsNewWindow::heading(const ReleaseNote &note)
{
    return QStringLiteral("v") + note.version + QStringLiteral(" — ") + note.date;
}

void QRVNWhatsNewWindow::makeWindow()
{
    auto *window = new QWidget(nullptr, Qt::Window);
    // Closing destroys the window and its text view; the QPointer members then turn null, so no
    // caller is left with a dangling pointer.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("What's New"));
    window->resize(480, 420);
    WindowText::setBackground(window, Theme::bg());
    auto *text = new QTextEdit(window);
    text->setReadOnly(true);
    // Only our own character formats reach the document: nothing is read as markup.
    text->setAcceptRichText(false);
    text->setFrameShape(QFrame::NoFrame);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->document()->setDocumentMargin(16);
    text->viewport()->setAutoFillBackground(false);
    text->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
    m_window = window;
    m_text = text;
}

void QRVNWhatsNewWindow::present(const QList<ReleaseNote> &notes)
{
    if (!m_window)
        makeWindow();

    // An open window is refilled in place, so notes from an earlier call do not pile up.
    m_text->clear();
    QTextCursor cursor(m_text->document());
    const QTextCharFormat head = format(13, QFont::Bold, Theme::text1());
    const QTextCharFormat body = format(11, QFont::Normal, Theme::text2());
    for (qsizetype i = 0; i < notes.size(); ++i) {
        if (i > 0)
            cursor.insertText(QStringLiteral("\n\n"), body);
        // The heading is wrapped too, since its version and date are part of the note and may be
        // just as long.
        cursor.insertText(wrappable(heading(notes.at(i))) + QLatin1Char('\n'), head);
        cursor.insertText(wrappable(WhatsNewFeed::plainText(notes.at(i).notes)), body);
    }
    // Brings the view back to the first note after the inserts.
    m_text->moveCursor(QTextCursor::Start);

    if (!notes.isEmpty()) {
        // The order of the notes is not relied on: builds 41, 43 and 42 give 43. A stored 50 would
        // stay, and an empty list leaves the stored value alone.
        qint64 highest = notes.first().build;
        for (const ReleaseNote &note : notes)
            highest = std::max(highest, note.build);
        UserDefaults &defaults = UserDefaults::standard();
        const QString key = QString::fromLatin1(lastSeenBuildKey);
        if (defaults.integerValue(key).value_or(0) < highest)
            defaults.setValue(key, highest);
    }

    // With no screen at all the window is shown without being moved.
    if (const QScreen *screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    m_window->show();
    // Showing alone would not bring forward a window that is already open behind others.
    m_window->raise();
    m_window->activateWindow();
}

QWidget *QRVNWhatsNewWindow::window() const
{
    return m_window.data();
}

QTextEdit *QRVNWhatsNewWindow::textView() const
{
    return m_text.data();
}

QRVNWhatsNewWindow &QRVNWhatsNewWindow::shared()
{
    return ReplaceableShared<QRVNWhatsNewWindow>::get();
}

void QRVNWhatsNewWindow::setShared(QRVNWhatsNewWindow *replacement)
{
    ReplaceableShared<QRVNWhatsNewWindow>::set(replacement);
}
