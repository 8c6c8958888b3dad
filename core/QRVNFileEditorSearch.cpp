// The file editor's find bar, its matches and its keys.

#include "QRVNFileEditor.h"

#include "Agent/Catalog/AgentIcons.h"
#include "FileEditorHighlighter.h"
#include "Platform/KeyMapper.h"
#include "Theme.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>

namespace {
constexpr int kSearchBarHeight = 30;
// The key positions of F and S.
constexpr int kFindKeyCode = 3;
constexpr int kSaveKeyCode = 1;

// The key's position when Ctrl alone is held, found as the Command chords' keys are.
std::optional<int> plainControlKey(const KeyMapper::KeyInput &input)
{
    if ((input.qtModifiers & ~Qt::KeypadModifier) != Qt::ControlModifier)
        return std::nullopt;
    return input.nativeScanCode != 0 ? KeyMapper::keyCodeForScanCode(input.nativeScanCode)
                                     : KeyMapper::keyCodeForQtKey(input.qtKey);
}

QColor accentAt(qreal opacity)
{
    QColor colour = Theme::accent();
    colour.setAlphaF(opacity);
    return colour;
}

QTextEdit::ExtraSelection matchSelection(QTextDocument *document, const QRVNFileEditor::Match &match, qreal opacity)
{
    QTextEdit::ExtraSelection selection;
    selection.cursor = QTextCursor(document);
    selection.cursor.setPosition(int(match.start));
    selection.cursor.setPosition(int(match.start + match.length), QTextCursor::KeepAnchor);
    selection.format.setBackground(accentAt(opacity));
    return selection;
}
}

void QRVNFileEditor::buildSearchBar()
{
    m_searchBar = new QWidget(this);
    m_searchBar->setAutoFillBackground(true);
    WindowText::setBackground(m_searchBar, Theme::surface2());
    // Hidden as well as flat, so that Tab cannot reach the field while it is away.
    m_searchBar->setFixedHeight(0);
    m_searchBar->hide();

    m_searchField = new QLineEdit(m_searchBar);
    m_searchField->setPlaceholderText(QStringLiteral("Find"));
    m_searchField->setFont(WindowText::monospaced(12));
    m_searchField->setFixedWidth(220);
    m_searchField->setFrame(false);
    m_searchField->setAutoFillBackground(true);
    WindowText::setBackground(m_searchField, Theme::surface1());
    WindowText::setTextColour(m_searchField, Theme::text1());
    connect(m_searchField, &QLineEdit::textChanged, this, &QRVNFileEditor::performSearch);
    connect(m_searchField, &QLineEdit::returnPressed, this, &QRVNFileEditor::searchNext);

    m_matchCount = WindowText::label(QString(), WindowText::monospaced(10), Theme::text3(), m_searchBar);

    auto button = [this](const QString &symbol, void (QRVNFileEditor::*action)()) {
        auto *b = new QToolButton(m_searchBar);
        b->setObjectName(symbol);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedWidth(16);
        b->setIcon(AgentIcons::symbolImage(symbol, Theme::text2(), 16).toIcon());
        connect(b, &QToolButton::clicked, this, action);
        return b;
    };
    QToolButton *up = button(QStringLiteral("chevron.up"), &QRVNFileEditor::searchPrev);
    QToolButton *down = button(QStringLiteral("chevron.down"), &QRVNFileEditor::searchNext);
    QToolButton *close = button(QStringLiteral("xmark"), &QRVNFileEditor::hideSearch);

    auto *row = new QHBoxLayout(m_searchBar);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(0);
    row->addWidget(m_searchField, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    row->addWidget(m_matchCount, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(up, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(down, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    row->addWidget(close, 0, Qt::AlignVCenter);
}

void QRVNFileEditor::showSearch()
{
    m_searchVisible = true;
    m_searchBar->setFixedHeight(kSearchBarHeight);
    m_searchBar->show();
    const QTextCursor cursor = m_text->textCursor();
    if (cursor.hasSelection()) {
        const QSignalBlocker quiet(m_searchField);
        m_searchField->setText(cursor.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
    }
    m_searchField->setFocus(Qt::ShortcutFocusReason);
    performSearch();
}

void QRVNFileEditor::hideSearch()
{
    m_searchVisible = false;
    m_searchBar->setFixedHeight(0);
    m_searchBar->hide();
    m_searchField->clear();
    m_matchCount->clear();
    m_searchMatches.clear();
    m_currentMatch = -1;
    m_text->setExtraSelections({});
    m_text->setFocus(Qt::OtherFocusReason);
}

void QRVNFileEditor::performSearch()
{
    m_searchMatches.clear();
    m_currentMatch = -1;
    m_text->setExtraSelections({});
    const QString query = m_searchField->text();
    if (query.isEmpty()) {
        m_matchCount->clear();
        return;
    }
    const QString text = documentText();
    for (qsizetype at = text.indexOf(query, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(query, at + std::max<qsizetype>(query.size(), 1), Qt::CaseInsensitive))
        m_searchMatches.append(Match{at, query.size()});
    if (!m_searchMatches.isEmpty())
        m_currentMatch = 0;
    reapplySearchHighlights();
    if (m_currentMatch >= 0)
        scrollToMatch(m_currentMatch);
    updateCount();
}

void QRVNFileEditor::searchNext()
{
    if (m_searchMatches.isEmpty())
        return;
    m_currentMatch = int((m_currentMatch + 1) % m_searchMatches.size());
    reapplySearchHighlights();
    scrollToMatch(m_currentMatch);
    updateCount();
}

void QRVNFileEditor::searchPrev()
{
    if (m_searchMatches.isEmpty())
        return;
    m_currentMatch = int((m_currentMatch - 1 + m_searchMatches.size()) % m_searchMatches.size());
    reapplySearchHighlights();
    scrollToMatch(m_currentMatch);
    updateCount();
}

void QRVNFileEditor::updateCount()
{
    m_matchCount->setText(m_searchMatches.isEmpty() ? QStringLiteral("No results")
                                                    : QString::number(m_currentMatch + 1) + QLatin1Char('/')
                                                          + QString::number(m_searchMatches.size()));
}

void QRVNFileEditor::reapplySearchHighlights()
{
    // Edits since the search may have shortened the text: matches that now reach past
    // its end are dropped (they sort last) rather than drawn or scrolled to.
    const qsizetype length = m_text->document()->characterCount() - 1;
    const qsizetype before = m_searchMatches.size();
    while (!m_searchMatches.isEmpty() && m_searchMatches.last().start + m_searchMatches.last().length > length)
        m_searchMatches.removeLast();
    if (m_searchMatches.size() != before) {
        m_currentMatch = std::min(m_currentMatch, int(m_searchMatches.size()) - 1);
        if (m_searchVisible && !m_searchField->text().isEmpty())
            updateCount();
    }

    // Only the matches in view are drawn: a short query in a large file matches too often
    // for every match to be painted on every frame.
    const auto [top, bottom] = visibleBlocks();
    const qsizetype first = top.position();
    const qsizetype last = bottom.position() + bottom.length();
    auto it = std::lower_bound(m_searchMatches.cbegin(), m_searchMatches.cend(), first,
                               [](const Match &m, qsizetype at) { return m.start + m.length <= at; });
    QList<QTextEdit::ExtraSelection> selections;
    QTextDocument *document = m_text->document();
    QTextBlock block;
    for (; it != m_searchMatches.cend() && it->start < last; ++it) {
        if (!block.isValid() || it->start >= block.position() + block.length())
            block = document->findBlock(int(it->start));
        // A line too long to colour is not painted over match by match either: each run
        // on it adds to a layout whose cost already grows with the line. The current
        // match still shows.
        if (block.length() > FileEditorHighlighter::kMaxColouredLine)
            continue;
        selections.append(matchSelection(document, *it, 0.25));
    }
    if (m_currentMatch >= 0)
        selections.append(matchSelection(document, m_searchMatches.at(m_currentMatch), 0.60));
    m_text->setExtraSelections(selections);
}

void QRVNFileEditor::scrollToMatch(int index)
{
    if (index < 0 || index >= m_searchMatches.size())
        return;
    const Match &match = m_searchMatches.at(index);
    if (match.start + match.length > m_text->document()->characterCount() - 1)
        return;
    // The text view scrolls only to its own cursor: it visits the match and comes back
    // without moving the owner's caret or selection.
    const QTextCursor own = m_text->textCursor();
    QTextCursor at(m_text->document());
    at.setPosition(int(match.start + match.length));
    at.setPosition(int(match.start), QTextCursor::KeepAnchor);
    m_text->setTextCursor(at);
    const int vertical = m_text->verticalScrollBar()->value();
    m_text->setTextCursor(own);
    m_text->verticalScrollBar()->setValue(vertical);
    reapplySearchHighlights();
}

bool QRVNFileEditor::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    const KeyMapper::KeyInput input = KeyMapper::input(*key);
    const std::optional<KeyMapper::KeyPress> press = KeyMapper::map(input);
    // Ctrl+S and Ctrl+F as a Linux editor has them, and the Command forms (Ctrl+Shift,
    // with or without Alt) that the terminal views leave to the window.
    std::optional<int> keyCode = plainControlKey(input);
    if (!keyCode && press && press->chord != KeyMapper::Chord::option)
        keyCode = press->keyCode;
    if (keyCode == kFindKeyCode || keyCode == kSaveKeyCode) {
        key->accept();
        if (type == QEvent::KeyPress) {
            if (keyCode == kFindKeyCode)
                showSearch();
            else
                save();
        }
        return true;
    }
    if (watched == m_searchField && type == QEvent::KeyPress && key->key() == Qt::Key_Escape
        && key->modifiers() == Qt::NoModifier) {
        hideSearch();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
