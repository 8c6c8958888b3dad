#include "Updates/QRVNWhatsNewWindow.h"

#include "Platform/ReplaceableShared.h"
#include "Platform/UserDefaults.h"
#include "Theme.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTextDocumentFragment>
#include <QVBoxLayout>
#include <QWidget>

QRVNWhatsNewWindow::~QRVNWhatsNewWindow() = default;

QString QRVNWhatsNewWindow::plainText(const QList<ReleaseNote> &notes)
{
    QStringList parts;
    for (const ReleaseNote &note : notes) {
        QString head = note.version;
        if (!note.date.isEmpty())
            head += QStringLiteral(" — ") + note.date;
        // The feed's notes are HTML; only their text is shown, so no markup, link or
        // image from the feed is ever rendered.
        parts << head + QLatin1Char('\n') + QTextDocumentFragment::fromHtml(note.notes).toPlainText().trimmed();
    }
    return parts.join(QStringLiteral("\n\n"));
}

void QRVNWhatsNewWindow::present(const QList<ReleaseNote> &notes)
{
    if (!m_window) {
        auto *window = new QWidget(nullptr, Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("What's New"));
        window->resize(520, 560);
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, Theme::bg());
        palette.setColor(QPalette::Base, Theme::surface1());
        palette.setColor(QPalette::Text, Theme::text1());
        window->setPalette(palette);
        auto *text = new QPlainTextEdit(window);
        text->setReadOnly(true);
        text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        auto *layout = new QVBoxLayout(window);
        layout->addWidget(text);
        m_window = window;
        m_text = text;
    }
    m_text->setPlainText(plainText(notes));
    m_window->show();
    m_window->raise();

    qint64 highest = -1;
    for (const ReleaseNote &note : notes)
        highest = std::max(highest, note.build);
    if (highest >= 0)
        UserDefaults::standard().setValue(QString::fromLatin1(lastSeenBuildKey), highest);
}

QWidget *QRVNWhatsNewWindow::window() const
{
    return m_window.data();
}

QRVNWhatsNewWindow &QRVNWhatsNewWindow::shared()
{
    return ReplaceableShared<QRVNWhatsNewWindow>::get();
}

void QRVNWhatsNewWindow::setShared(QRVNWhatsNewWindow *replacement)
{
    ReplaceableShared<QRVNWhatsNewWindow>::set(replacement);
}
