/*
 * Turns chat content into widgets whose height follows the width their layout gives them. Crown
 * text is split into blocks: code becomes a boxed label, and prose becomes a ChatProseView, which
 * owns a text document and does its own painting, hit testing and selection. Both text widgets
 * remember heights by width, so their content has to stay as it was built. Tool rows and groups
 * create their inner rows on expansion and announce the new size with updateGeometry. The footer
 * and owner rows keep their data, so that refreshTime can word the time again later.
 */
#include "ChatRows.h"

#include "Chat/ChatTimeFormat.h"
#include "Platform/UrlOpener.h"
#include "Theme.h"
#include "WindowText.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace ChatFonts {

// The size is rounded and set in pixels, so 11.5 becomes 12. The floor of 1 is there because Qt
// refuses a pixel size of zero or less.
QFont system(double points, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(qMax(1, int(std::lround(points))));
    font.setWeight(weight);
    return font;
}

QFont monospaced(double points)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(qMax(1, int(std::lround(points))));
    font.setWeight(QFont::Normal);
    return font;
}

} // namespace ChatFonts

namespace {

QString chevron(bool expanded)
{
    return expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8");
}

// Both text roles are set, since widgets differ in which of the two they paint their text with.
void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

} // namespace

// ---------------------------------------------------------------- ChatBox

ChatBox::ChatBox(const QColor &fill, double radius, const std::optional<QColor> &border, QWidget *parent)
    : QWidget(parent), m_fill(fill), m_radius(radius), m_border(border)
{
}

void ChatBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(m_border ? QPen(*m_border, 1) : Qt::NoPen);
    p.setBrush(m_fill);
    // The half-pixel inset centres the one-pixel border on pixel middles and keeps it inside the
    // widget. For a width of 100 the outline runs from 0.5 to 99.5 and its stroke covers 0 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

namespace {

// A one-line label that cuts its end with "…", in a chat font.
QRVNUsageLabel *elidedLabel(const QFont &font, const QColor &colour)
{
    auto *label = new QRVNUsageLabel(QString(), 10, QFont::Normal, colour);
    label->setFont(font);
    return label;
}

// The rows keep the agent's own text as their tooltip; it is shown through the plain form,
// so that a tool name, a command or a link address written like markup is not drawn as it.
bool showPlainToolTip(QWidget *widget, QEvent *event, const QString &tip)
{
    // The cast holds only for QEvent::ToolTip, so callers check the type first.
    auto *help = static_cast<QHelpEvent *>(event);
    // An empty tip also hides a tooltip left over from another spot of the same widget.
    if (tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), WindowText::plainToolTip(tip), widget);
    // Reporting the event as handled keeps QWidget::event from showing its own tooltip, which
    // would render markup-like text as rich text.
    return true;
}

} // namespace

// ---------------------------------------------------------------- ChatProseView

ChatProseView::ChatProseView(const QList<ChatMarkdown::Run> &runs, const QFont &font, const QColor &colour,
                             QWidget *parent)
    : QWidget(parent), m_document(std::make_unique<QTextDocument>())
{
    m_document->setDefaultFont(font);
    // With no margin the document's height is exactly the height the widget asks for, and widget
    // points are document points in the hit tests.
    m_document->setDocumentMargin(0);
    m_document->setUndoRedoEnabled(false);
    QTextCursor cursor(m_document.get());
    for (const ChatMarkdown::Run &run : runs) {
        QTextCharFormat format;
        format.setForeground(colour);
        QFont runFont = font;
        if (run.code) {
            // Code is one step smaller than the prose, 12 for a 13 pixel font. pixelSize() is -1
            // for a font sized in points, and then the point size is used instead. Bold and italic
            // are not applied to code, while strike-out below applies to both kinds.
            runFont = ChatFonts::monospaced(font.pixelSize() > 0 ? font.pixelSize() - 1 : font.pointSizeF() - 1);
            format.setForeground(Theme::accent());
        } else {
            runFont.setBold(run.bold);
            runFont.setItalic(run.italic);
        }
        runFont.setStrikeOut(run.strike);
        format.setFont(runFont);
        if (!run.link.isEmpty()) {
            // Only web links become anchors, and linkAt finds links by their anchor. Other targets
            // get the tooltip alone, so a click on them opens nothing.
            if (ChatMarkdown::isWebLink(run.link)) {
                format.setAnchor(true);
                format.setAnchorHref(run.link);
                format.setFontUnderline(true);
            }
            format.setToolTip(run.link);
        }
        cursor.insertText(run.text, format);
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setObjectName(QStringLiteral("chatProse"));
    // Tracking delivers move events with no button held, which mouseMoveEvent needs to change the
    // cursor over links.
    setMouseTracking(true);
    // Without focus from a click, the copy and select-all keys would not reach keyPressEvent.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

// Setting the width forces a new text layout, so the check saves one on each paint and hit test at
// an unchanged width.
void ChatProseView::layOutAt(int width) const
{
    if (m_document->textWidth() != width)
        m_document->setTextWidth(width);
}

// Measuring leaves the document laid out at the asked width, which may not be the widget's own.
// That is why painting and hit testing call layOutAt(width()) first. The remembered heights hold
// only while the document keeps the text and fonts it was built with.
int ChatProseView::heightForWidth(int width) const
{
    if (width <= 0)
        return 0;
    if (const auto known = m_heights.constFind(width); known != m_heights.cend())
        return *known;
    // The table is emptied once it holds nine widths, so it stays small while a window is being
    // dragged through many sizes.
    if (m_heights.size() > 8)
        m_heights.clear();
    layOutAt(width);
    // Rounding up keeps the last line whole: 40.2 gives 41.
    const int height = int(std::ceil(m_document->size().height()));
    m_heights.insert(width, height);
    return height;
}

QSize ChatProseView::sizeHint() const
{
    const int width = this->width() > 0 ? this->width() : 300;
    return {width, heightForWidth(width)};
}

// One line high and nearly no width, so long prose does not stop the chat from becoming narrow.
QSize ChatProseView::minimumSizeHint() const
{
    return {10, QFontMetrics(m_document->defaultFont()).height()};
}

void ChatProseView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layOutAt(width());
}

void ChatProseView::paintEvent(QPaintEvent *)
{
    layOutAt(width());
    QPainter p(this);
    QAbstractTextDocumentLayout::PaintContext context;
    // Both ends are -1 until the first press, and equal ends mean a plain click, so neither case
    // paints a selection. The anchor may lie after the position when the drag runs backwards.
    if (m_anchor >= 0 && m_position >= 0 && m_anchor != m_position) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(m_document.get());
        selection.cursor.setPosition(m_anchor);
        selection.cursor.setPosition(m_position, QTextCursor::KeepAnchor);
        selection.format.setBackground(Theme::selected());
        context.selections << selection;
    }
    m_document->documentLayout()->draw(&p, context);
}

// The fuzzy hit gives the nearest text position even beside or below the text, so a drag that
// leaves the lines still extends the selection.
int ChatProseView::positionAt(const QPoint &point) const
{
    layOutAt(width());
    return m_document->documentLayout()->hitTest(point, Qt::FuzzyHit);
}

QTextCharFormat ChatProseView::formatAt(const QPoint &point) const
{
    layOutAt(width());
    // The exact hit gives -1 where there is no text, so empty space beside a link has neither its
    // address nor its tooltip.
    const int position = m_document->documentLayout()->hitTest(point, Qt::ExactHit);
    if (position < 0)
        return {};
    QTextCursor cursor(m_document.get());
    cursor.setPosition(position);
    // charFormat describes the character before the cursor, so the cursor steps over the one that
    // was hit. A hit at position 4 moves it to 5, and the format is that of the character between
    // them.
    cursor.movePosition(QTextCursor::NextCharacter);
    return cursor.charFormat();
}

QString ChatProseView::linkAt(const QPoint &point) const
{
    const QString href = formatAt(point).anchorHref();
    // The address is checked here too, so whatever the click handler opens has passed isWebLink.
    return ChatMarkdown::isWebLink(href) ? href : QString();
}

QString ChatProseView::selectedText() const
{
    if (m_anchor < 0 || m_position < 0 || m_anchor == m_position)
        return {};
    QTextCursor cursor(m_document.get());
    cursor.setPosition(m_anchor);
    cursor.setPosition(m_position, QTextCursor::KeepAnchor);
    // QTextCursor marks paragraph and line breaks with Unicode separators. They become newlines so
    // that copied text pastes with ordinary line breaks.
    return cursor.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));
}

void ChatProseView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressedLink = linkAt(event->position().toPoint());
    // Setting both ends to one position drops the old selection and starts a new one. A drag then
    // moves only m_position.
    m_anchor = m_position = positionAt(event->position().toPoint());
    update();
}

void ChatProseView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint point = event->position().toPoint();
    if (event->buttons() & Qt::LeftButton) {
        m_position = positionAt(point);
        update();
    }
    setCursor(linkAt(point).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void ChatProseView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const QString link = linkAt(event->position().toPoint());
    // A click, not a drag, on the link it started on.
    if (!link.isEmpty() && link == m_pressedLink && m_anchor == m_position)
        UrlOpener::shared().open(QUrl(link));
    m_pressedLink.clear();
}

void ChatProseView::keyPressEvent(QKeyEvent *event)
{
    // With nothing selected the key falls through to QWidget, which leaves it unhandled so that a
    // parent can take it.
    if (event->matches(QKeySequence::Copy) && !selectedText().isEmpty()) {
        QGuiApplication::clipboard()->setText(selectedText());
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        m_anchor = 0;
        // characterCount includes the final paragraph separator, so the last cursor position is
        // one less. "abc" counts 4 and ends at position 3.
        m_position = m_document->characterCount() - 1;
        update();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool ChatProseView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip)
        return showPlainToolTip(this, event, formatAt(static_cast<QHelpEvent *>(event)->pos()).toolTip());
    return QWidget::event(event);
}

// ---------------------------------------------------------------- ChatWrappingLabel

ChatWrappingLabel::ChatWrappingLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
    : QLabel(parent)
{
    // QLabel guesses the format by default and would render text that looks like markup.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextColour(this, colour);
    // The label's own preferred width is ignored, so the layout decides the width and the text
    // wraps into it.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Nothing drops a remembered height when the text, font or margins change, so these must be set
// before a layout first asks, as noticeRow does with its margins.
int ChatWrappingLabel::heightForWidth(int width) const
{
    if (const auto known = m_heights.constFind(width); known != m_heights.cend())
        return *known;
    if (m_heights.size() > 8)
        m_heights.clear();
    const int height = QLabel::heightForWidth(width);
    m_heights.insert(width, height);
    return height;
}

QSize ChatWrappingLabel::sizeHint() const
{
    const int width = this->width() > 0 ? this->width() : 300;
    return {width, heightForWidth(width)};
}

QSize ChatWrappingLabel::minimumSizeHint() const
{
    return {10, fontMetrics().height() + contentsMargins().top() + contentsMargins().bottom()};
}

// ---------------------------------------------------------------- ChatRowBuilder

namespace ChatRowBuilder {

QLabel *wrappingLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    return new ChatWrappingLabel(text, font, colour, parent);
}

// The box has no parent when returned. The layout it is added to gives it one, and with that an
// owner.
QWidget *codeBlock(const QString &code)
{
    auto *box = new ChatBox(Theme::surface1(), 6, Theme::surface3());
    box->setObjectName(QStringLiteral("chatCodeBlock"));
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->addWidget(wrappingLabel(code, ChatFonts::monospaced(11.5), Theme::text1()));
    return box;
}

// Each block gets a widget of its own, so a selection in prose stays within one block. Text that
// yields no blocks gives a row of margins alone.
QWidget *crownRow(const QString &text)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("chatCrownRow"));
    auto *stack = new QVBoxLayout(row);
    stack->setContentsMargins(12, 6, 12, 6);
    stack->setSpacing(8);
    const QFont font = ChatFonts::system(13);
    for (const ChatMarkdown::Block &block : ChatMarkdown::blocks(text)) {
        if (block.kind == ChatMarkdown::Block::Kind::code)
            stack->addWidget(codeBlock(block.text));
        else
            stack->addWidget(new ChatProseView(ChatMarkdown::inlineRuns(block.text), font, Theme::text1()));
    }
    return row;
}

QWidget *noticeRow(const QString &text)
{
    QLabel *label = wrappingLabel(QStringLiteral("\u21B3 ") + text, ChatFonts::system(11), Theme::text3());
    label->setObjectName(QStringLiteral("chatNoticeRow"));
    label->setContentsMargins(12, 4, 12, 4);
    return label;
}

} // namespace ChatRowBuilder

// ---------------------------------------------------------------- ChatToolRowView

ChatToolRowView::ChatToolRowView(const ToolCall &call, QWidget *parent)
    : QWidget(parent)
    , m_call(call)
    , m_chevron(elidedLabel(ChatFonts::monospaced(9), Theme::text3()))
    , m_line(elidedLabel(ChatFonts::monospaced(11), Theme::text3()))
    , m_column(new QVBoxLayout)
{
    m_chevron->setText(chevron(false));
    m_chevron->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_line->setText(call.foldedLine());
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 2, 12, 2);
    outer->setSpacing(5);
    outer->addWidget(m_chevron, 0, Qt::AlignTop);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(5);
    m_column->addWidget(m_line);
    outer->addLayout(m_column, 1);
    setToolTip(call.name);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
}

QString ChatToolRowView::chevronText() const
{
    return m_chevron->text();
}

// The detail box is built anew on each expansion and deleted on collapse, so a collapsed row costs
// only its two labels. Deleting it also takes it out of m_column and clears the QPointer, so
// detailView() is null while collapsed.
void ChatToolRowView::toggle()
{
    m_expanded = !m_expanded;
    m_chevron->setText(chevron(m_expanded));
    // The cast relies on the constructor having installed a QHBoxLayout as this widget's layout.
    auto *outer = static_cast<QHBoxLayout *>(layout());
    if (m_expanded) {
        m_detail = ChatRowBuilder::codeBlock(m_call.detail.isEmpty() ? QStringLiteral("(no arguments)") : m_call.detail);
        m_column->addWidget(m_detail);
        outer->setContentsMargins(12, 2, 12, 6);
    } else {
        delete m_detail;
        outer->setContentsMargins(12, 2, 12, 2);
    }
    // Tells the parent layout that the size hint has changed, so that it makes room or closes the
    // gap.
    updateGeometry();
}

void ChatToolRowView::mouseReleaseEvent(QMouseEvent *event)
{
    // The release arrives here even when the pointer has left the row since the press, so the
    // position check lets a user back out of a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        toggle();
}

bool ChatToolRowView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip)
        return showPlainToolTip(this, event, toolTip());
    return QWidget::event(event);
}

// ---------------------------------------------------------------- ChatToolGroupRowView

ChatToolGroupRowView::ChatToolGroupRowView(const ChatToolGroup &group, QWidget *parent)
    : QWidget(parent)
    , m_group(group)
    , m_chevron(elidedLabel(ChatFonts::monospaced(9), Theme::text3()))
    , m_title(elidedLabel(ChatFonts::system(11), Theme::text3()))
    , m_list(new QWidget)
    , m_listLayout(new QVBoxLayout(m_list))
    , m_outer(new QVBoxLayout(this))
{
    m_chevron->setText(chevron(false));
    m_chevron->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    // The list belongs to this widget from the start, though it joins m_outer only while expanded.
    // Its owner is therefore the same in both states.
    m_list->setParent(this);
    m_list->hide();

    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 0, 12, 0);
    header->setSpacing(5);
    header->addWidget(m_chevron, 0, Qt::AlignVCenter);
    header->addWidget(m_title, 1);
    m_outer->setContentsMargins(0, 3, 0, 3);
    m_outer->setSpacing(2);
    m_outer->addLayout(header);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setCursor(Qt::PointingHandCursor);
    relabel();
}

// A collapsed group only stores the new calls and toggle() adds their rows later. Rows already
// built keep the copy of the call they were given, so calls are expected to be added at the end,
// not reordered or replaced.
void ChatToolGroupRowView::setGroup(const ChatToolGroup &group)
{
    m_group = group;
    relabel();
    if (m_expanded)
        appendMissingRows();
}

void ChatToolGroupRowView::relabel()
{
    m_title->setText(m_group.title());
    QStringList lines;
    for (const ToolCall &call : m_group.calls)
        lines << (call.summary.isEmpty() ? call.displayName : call.displayName + QStringLiteral("  ") + call.summary);
    setToolTip(lines.join(QLatin1Char('\n')));
}

QList<ChatToolRowView *> ChatToolGroupRowView::callRows() const
{
    QList<ChatToolRowView *> rows;
    for (int i = 0; i < m_listLayout->count(); ++i) {
        if (auto *row = dynamic_cast<ChatToolRowView *>(m_listLayout->itemAt(i)->widget()))
            rows << row;
    }
    return rows;
}

// The number of rows is also the index of the first call without one, because the layout holds
// just one row per call, in order. With two rows and five calls, calls 2, 3 and 4 are added. A
// group with fewer calls than rows changes nothing.
void ChatToolGroupRowView::appendMissingRows()
{
    for (qsizetype i = m_listLayout->count(); i < m_group.calls.size(); ++i)
        m_listLayout->addWidget(new ChatToolRowView(m_group.calls[i]));
}

// Collapsing takes the list out of the layout but keeps its rows, so a call that was expanded is
// still expanded when the group opens again.
void ChatToolGroupRowView::toggle()
{
    m_expanded = !m_expanded;
    m_chevron->setText(chevron(m_expanded));
    if (m_expanded) {
        // Catches up on calls that setGroup stored while the group was collapsed.
        appendMissingRows();
        m_outer->addWidget(m_list);
        m_list->setContentsMargins(10, 0, 0, 1);
        m_list->show();
    } else {
        m_outer->removeWidget(m_list);
        m_list->hide();
    }
    updateGeometry();
}

QString ChatToolGroupRowView::title() const
{
    return m_title->text();
}

QString ChatToolGroupRowView::chevronText() const
{
    return m_chevron->text();
}

// A click on a call row does not fold the group as well, because that row's own handler leaves the
// release accepted and it goes no further up.
void ChatToolGroupRowView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        toggle();
}

bool ChatToolGroupRowView::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip)
        return showPlainToolTip(this, event, toolTip());
    return QWidget::event(event);
}

// ---------------------------------------------------------------- ChatTurnFooterRowView

ChatTurnFooterRowView::ChatTurnFooterRowView(const ChatTurnFooter &footer, QWidget *parent)
    : QWidget(parent), m_footer(footer), m_label(elidedLabel(ChatFonts::system(10), Theme::text3()))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 12, 8);
    layout->addWidget(m_label);
    m_label->setText(footer.text(QDateTime::currentDateTimeUtc()));
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ChatTurnFooterRowView::setFooter(const ChatTurnFooter &footer, const QDateTime &now)
{
    // The footer is stored as well as shown, since refreshTime words the same footer again for a
    // later time.
    m_footer = footer;
    m_label->setText(footer.text(now));
}

void ChatTurnFooterRowView::refreshTime(const QDateTime &now)
{
    m_label->setText(m_footer.text(now));
}

// ---------------------------------------------------------------- ChatOwnerRowView

ChatOwnerRowView::ChatOwnerRowView(const QString &text, const std::optional<QDateTime> &timestamp, QWidget *parent)
    : QWidget(parent)
    , m_bubble(new ChatBox(Theme::surface2(), 10, std::nullopt))
    , m_body(ChatRowBuilder::wrappingLabel(text, ChatFonts::system(13), Theme::text1()))
    , m_time(elidedLabel(ChatFonts::system(10), Theme::text3()))
    , m_deliveryLine(new QWidget)
    , m_delivery(elidedLabel(ChatFonts::system(10), Theme::text3()))
    , m_resend(new QPushButton(QStringLiteral("Send again")))
    , m_layout(new QVBoxLayout(this))
    , m_timestamp(timestamp)
{
    m_bubble->setObjectName(QStringLiteral("chatOwnerBubble"));
    auto *bubbleLayout = new QVBoxLayout(m_bubble);
    bubbleLayout->setContentsMargins(10, 8, 10, 8);
    bubbleLayout->addWidget(m_body);
    m_bubble->setMinimumWidth(20);
    // A starting width only. fitBubble replaces it when the row is resized to a usable width.
    m_bubble->setFixedWidth(100);

    auto *bubbleRow = new QHBoxLayout;
    // The side margins of 60 and 12 are part of the 92 that fitBubble subtracts, so they must
    // change together.
    bubbleRow->setContentsMargins(60, 0, 12, 0);
    bubbleRow->addStretch(1);
    bubbleRow->addWidget(m_bubble);

    m_time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_time->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_delivery->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_delivery->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_resend->setFont(ChatFonts::system(10, QFont::Medium));
    m_resend->setFlat(true);
    m_resend->setToolTip(QStringLiteral("Type the message into the session again"));
    m_resend->setCursor(Qt::PointingHandCursor);
    // The callback is looked up at the moment of the click, so it can be set after the row is
    // built, and an unset one is skipped.
    QObject::connect(m_resend, &QPushButton::clicked, this, [this] {
        if (onResend)
            onResend();
    });
    auto *deliveryRow = new QHBoxLayout(m_deliveryLine);
    deliveryRow->setContentsMargins(12, 0, 14, 0);
    deliveryRow->setSpacing(8);
    deliveryRow->addStretch(1);
    deliveryRow->addWidget(m_delivery, 0, Qt::AlignVCenter);
    deliveryRow->addWidget(m_resend, 0, Qt::AlignVCenter);
    m_deliveryLine->hide();

    m_layout->setContentsMargins(0, 4, 0, 4);
    m_layout->setSpacing(3);
    m_layout->addLayout(bubbleRow);
    if (timestamp) {
        auto *timeRow = new QHBoxLayout;
        timeRow->setContentsMargins(12, 0, 14, 0);
        timeRow->addStretch(1);
        timeRow->addWidget(m_time);
        m_layout->addLayout(timeRow);
    } else {
        // Without a timestamp the label joins no layout, so it is given its parent by hand. That
        // keeps it owned and stops it from being a window of its own.
        m_time->setParent(this);
        m_time->hide();
    }
    m_layout->addWidget(m_deliveryLine);

    // Both flags are still false here, so this brings the line and the margins to their hidden
    // state.
    applyDeliveryLine();
    refreshTime(QDateTime::currentDateTimeUtc());
}

int ChatOwnerRowView::bubbleWidth() const
{
    return m_bubble->width();
}

void ChatOwnerRowView::setQueued(bool queued)
{
    if (queued == m_queued)
        return;
    m_queued = queued;
    applyDeliveryLine();
}

void ChatOwnerRowView::setUndelivered(bool undelivered)
{
    if (undelivered == m_undelivered)
        return;
    m_undelivered = undelivered;
    applyDeliveryLine();
}

// Undelivered wins over queued: with both set, the line reads "Not delivered" in red and offers
// the button. With neither set the text is still "Queued" but the line is hidden, so
// deliveryText() has meaning only while isDeliveryLineShown() is true.
void ChatOwnerRowView::applyDeliveryLine()
{
    m_delivery->setText(m_undelivered ? QStringLiteral("Not delivered") : QStringLiteral("Queued"));
    m_delivery->setColor(m_undelivered ? Theme::red() : Theme::text3());
    m_resend->setVisible(m_undelivered);
    const bool shown = m_undelivered || m_queued;
    m_deliveryLine->setVisible(shown);
    m_layout->setContentsMargins(0, 4, 0, shown ? 6 : 4);
    updateGeometry();
}

void ChatOwnerRowView::refreshTime(const QDateTime &now)
{
    if (!m_timestamp)
        return;
    m_time->setText(ChatTimeFormat::relative(*m_timestamp, now));
    // The width is taken after the new text is set, and the spare pixel keeps the eliding label
    // from cutting the end of a text that just fits.
    m_time->setFixedWidth(m_time->sizeHint().width() + 1);
}

// Makes the bubble as wide as its longest line, up to the room in the row. In a row 400 wide, 308
// is left for text: a line of 100 gives a bubble of 121, and a line of 500 gives 328, where the
// text wraps.
void ChatOwnerRowView::fitBubble()
{
    // The row margins of 60 and 12 plus the bubble's own padding of 10 on each side make 92.
    const int available = width() - 92;
    if (available <= 0)
        return;
    const QFontMetrics fm(m_body->font());
    // The rectangle is far larger than a message needs and no wrap flag is passed, so only the
    // text's own line breaks split it.
    const int natural = fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, m_body->text()).width();
    const int wanted = qMin(available, natural + 1) + 20;
    // Setting a fixed width invalidates the layout, so an unchanged width is left alone during
    // resizing.
    if (wanted != m_bubble->width() || m_bubble->minimumWidth() != wanted)
        m_bubble->setFixedWidth(wanted);
}

void ChatOwnerRowView::resizeEvent(QResizeEvent *event)
{
    fitBubble();
    QWidget::resizeEvent(event);
}

bool ChatOwnerRowView::isResendShown() const
{
    // isHidden reads the button's own state, so the answer is right even before the row is on
    // screen, when isVisible would be false.
    return !m_resend->isHidden();
}
