#include "QRVNToolkitOutputWindow.h"

#include "FileEditorText.h"
#include "Platform/DialogPresenter.h"
#include "Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
QFont mono(double points, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

void colour(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}
}

QRVNToolkitOutputWindow::QRVNToolkitOutputWindow()
    : m_alive(std::make_shared<bool>(true))
{
    buildUI();
}

QRVNToolkitOutputWindow::~QRVNToolkitOutputWindow()
{
    delete m_window.data();
}

QRVNToolkitOutputWindow &QRVNToolkitOutputWindow::shared()
{
    static QRVNToolkitOutputWindow *instance = new QRVNToolkitOutputWindow;
    return *instance;
}

void QRVNToolkitOutputWindow::buildUI()
{
    auto *window = new QWidget(nullptr, Qt::Tool);
    window->setWindowTitle(QStringLiteral("Toolkit"));
    window->resize(520, 380);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, Theme::bg());
    window->setPalette(palette);

    m_statusLabel = new QLabel(window);
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setFont(mono(11, QFont::Medium));
    colour(m_statusLabel, Theme::text2());
    m_cmdLabel = new QLabel(window);
    m_cmdLabel->setTextFormat(Qt::PlainText); // the command comes from a file
    m_cmdLabel->setFont(mono(10, QFont::Normal));
    colour(m_cmdLabel, Theme::text3());
    m_cmdLabel->setMinimumWidth(0);
    m_cmdLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *separator = new QWidget(window);
    separator->setFixedHeight(1);
    separator->setAutoFillBackground(true);
    QPalette line = separator->palette();
    line.setColor(QPalette::Window, Theme::surface3());
    separator->setPalette(line);
    m_textView = new QPlainTextEdit(window);
    m_textView->setReadOnly(true);
    m_textView->setFrameShape(QFrame::NoFrame);
    m_textView->setFont(mono(11, QFont::Normal));
    m_textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_textView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QPalette text = m_textView->palette();
    text.setColor(QPalette::Base, Theme::surface1());
    text.setColor(QPalette::Text, Theme::text1());
    m_textView->setPalette(text);

    auto *statusRow = new QHBoxLayout;
    statusRow->setContentsMargins(16, 0, 16, 0);
    statusRow->setSpacing(10);
    statusRow->addWidget(m_statusLabel);
    statusRow->addWidget(m_cmdLabel, 1);
    auto *outputRow = new QHBoxLayout;
    outputRow->setContentsMargins(8, 0, 8, 8);
    outputRow->addWidget(m_textView);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(statusRow);
    layout->addSpacing(8);
    layout->addWidget(separator);
    layout->addSpacing(4);
    layout->addLayout(outputRow, 1);
    m_window = window;
}

void QRVNToolkitOutputWindow::run(const ToolkitManager::ToolkitCommand &command, ToolkitManager &manager,
                                  const std::optional<QString> &dir)
{
    if (ToolkitManager::needsApproval(command)) {
        DialogPresenter::Alert ask;
        ask.message = QStringLiteral("Run `") + command.command + QStringLiteral("` from ") + command.sourceFile
                      + QLatin1Char('?');
        ask.buttons = {QStringLiteral("Run"), QStringLiteral("Cancel")};
        if (DialogPresenter::shared().runAlert(ask, m_window) != 0)
            return;
        ToolkitManager::approve(command);
    }
    const quint64 generation = ++m_generation;
    m_statusLabel->setText(QStringLiteral("Running…"));
    colour(m_statusLabel, Theme::yellow());
    m_cmdLabel->setText(command.command);
    m_textView->clear();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();

    const std::weak_ptr<bool> alive = m_alive;
    manager.runCommand(command, dir, [this, alive, generation](const QString &output, qint32 status) {
        if (alive.lock())
            finish(generation, output, status);
    });
}

void QRVNToolkitOutputWindow::finish(quint64 generation, const QString &output, qint32 status)
{
    // Runs are not serialised: only the newest run may speak in the window.
    if (generation != m_generation || !m_window)
        return;
    if (status == 0) {
        m_statusLabel->setText(QStringLiteral("Done (exit 0)"));
        colour(m_statusLabel, Theme::green());
    } else {
        m_statusLabel->setText(QStringLiteral("Failed (exit ") + QString::number(status) + QLatin1Char(')'));
        colour(m_statusLabel, Theme::red());
    }
    // Wrapping a line at word boundaries takes time growing with the square of its length
    // when the line has few of them (a minified bundle, a JSON dump: one megabyte held the
    // window for a minute); breaking anywhere is linear, and only such output needs it.
    m_textView->setWordWrapMode(FileEditorText::longLine(output, kWordWrappedLineLength)
                                    ? QTextOption::WrapAnywhere
                                    : QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_textView->setPlainText(output);
    m_textView->moveCursor(QTextCursor::End);
    m_textView->verticalScrollBar()->setValue(m_textView->verticalScrollBar()->maximum());
}
