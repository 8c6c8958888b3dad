#include "ChatCompletionMenuView.h"

#include "ChatRows.h"
#include "FlippedStack.h"
#include "TailTruncatingLabel.h"
#include "TextControls.h"
#include "Theme.h"

#include <QBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>

namespace {

// A row is one line as wide as the composer; a few hundred characters fill it. A command
// file's description can be a megabyte on one line, and laying out all of it took about
// a second a row, at every keystroke and every move of the highlight.
constexpr qsizetype kMostShownCharacters = 1000; // UTF-16 units

// The head of a name or description as a row shows it: its controls written out (the
// names are the project's files and the commands its folders hold, which a worker may
// have written; drawn on one line a line break reads as a blank, so two names looked the
// same, and a direction mark turned the rest of the row around), cut with "…" when long.
QString shownText(const QString &text, TextControls::Backslashes backslashes)
{
    if (text.size() <= kMostShownCharacters)
        return TextControls::escaped(text, backslashes);
    // The cut lies far past the row's own end, where the label cuts; it only must not
    // leave half of a character beyond the basic plane.
    qsizetype cut = kMostShownCharacters;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return TextControls::escaped(text.left(cut), backslashes) + QChar(0x2026);
}

TailTruncatingLabel *rowLabel(const QString &text, double points, QFont::Weight weight, const QColor &colour)
{
    auto *label = new TailTruncatingLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ChatFonts::system(points, weight));
    label->setNaturalWidth(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

// One menu row: the title, then the subtitle in a quieter colour. A long subtitle is cut
// before the title is.
class ChatCompletionRowView : public QWidget
{
public:
    explicit ChatCompletionRowView(const ChatCompletionController::Row &row)
        : m_row(row)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedHeight(ChatCompletionMenuView::kRowHeight);
        auto *title = rowLabel(shownText(row.item.title, TextControls::Backslashes::doubled), 12, QFont::Medium,
                               Theme::text1());
        title->setObjectName(QStringLiteral("completionTitle"));
        title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto *subtitle =
            rowLabel(shownText(row.item.subtitle, TextControls::Backslashes::kept), 11, QFont::Normal, Theme::text3());
        subtitle->setObjectName(QStringLiteral("completionSubtitle"));
        subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 0, 8, 0);
        layout->setSpacing(8);
        layout->addWidget(title, 0, Qt::AlignVCenter);
        layout->addWidget(subtitle, 1, Qt::AlignVCenter);
    }

    const ChatCompletionController::Row &row() const { return m_row; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_row.isSelected)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Theme::selectedBorder(), 1));
        p.setBrush(Theme::selected());
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }

private:
    ChatCompletionController::Row m_row;
};

} // namespace

ChatCompletionMenuView::ChatCompletionMenuView(QWidget *parent)
    : QWidget(parent)
    , m_scrollView(new QScrollArea(this))
    , m_stack(new FlippedStack)
{
    setFocusPolicy(Qt::NoFocus);
    m_scrollView->setFocusPolicy(Qt::NoFocus);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scrollView->setWidgetResizable(true);
    m_scrollView->setWidget(m_stack);
    // The panel's own fill shows through.
    m_scrollView->setAutoFillBackground(false);
    m_scrollView->viewport()->setAutoFillBackground(false);
    m_stack->setAutoFillBackground(false);
    setFixedHeight(0);
    hide();
}

void ChatCompletionMenuView::update(const QList<ChatCompletionController::Row> &rows)
{
    m_stack->removeAllArrangedSubviews();
    m_rowViews.clear();
    qsizetype selected = -1;
    for (const ChatCompletionController::Row &row : rows) {
        auto *view = new ChatCompletionRowView(row);
        if (row.isSelected && selected < 0)
            selected = m_rowViews.size();
        m_rowViews << view;
        m_stack->addArrangedSubview(view);
        // Shown now, not on the next turn of the event loop: the layout places only
        // visible rows, and the highlighted one is scrolled to below.
        view->show();
    }
    const int visible = int(std::min<qsizetype>(rows.size(), kVisibleRows));
    setFixedHeight(rows.isEmpty() ? 0 : 2 * kInset + kRowHeight * visible);
    setVisible(!rows.isEmpty());
    if (selected < 0)
        return;
    // Lay out now, so the highlighted row has its place before it is scrolled to.
    layOut();
    m_scrollView->ensureWidgetVisible(m_rowViews.at(selected), 0, 0);
}

QList<ChatCompletionController::Row> ChatCompletionMenuView::shownRows() const
{
    QList<ChatCompletionController::Row> out;
    for (QWidget *view : m_rowViews)
        out << static_cast<ChatCompletionRowView *>(view)->row();
    return out;
}

void ChatCompletionMenuView::layOut()
{
    m_scrollView->setGeometry(0, kInset, width(), std::max(0, height() - 2 * kInset));
    m_stack->resize(m_scrollView->viewport()->width(), int(m_rowViews.size()) * kRowHeight);
    m_stack->layout()->activate();
}

void ChatCompletionMenuView::resizeEvent(QResizeEvent *)
{
    layOut();
}

void ChatCompletionMenuView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::surface3(), 1));
    p.setBrush(Theme::surface2());
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}
