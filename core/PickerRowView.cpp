/*
 * Draws one row of a picker and turns pointer events into callbacks for hovering, activating and
 * deleting. The setters store what the row shows and then lay it out again, so they can be called
 * in any order; a resize takes the same path. The row paints its selection and leading icon
 * itself, while child widgets carry the texts, the badge and the delete button. Hovering only
 * reports through its callback: the highlight changes when the selection is set from outside.
 */
#include "PickerRowView.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Theme.h"
#include "WindowText.h"

#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace {
constexpr int kTitleTop = 6;
constexpr int kSubtitleGap = 2;
constexpr int kTextInset = 10;
constexpr int kIconSide = 14;
constexpr int kIconGap = 8;
constexpr int kButtonSide = 18;
constexpr int kButtonInset = 8;
constexpr int kTrailingGap = 6;
constexpr int kTallHeight = 44;
constexpr int kShortHeight = 30;

QLabel *textLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    // The labels cover much of the row; letting the pointer through them keeps hover, press and
    // release with the row itself.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}
}

PickerDeleteButton::PickerDeleteButton(QWidget *parent) : QToolButton(parent)
{
    setAutoRaise(true);
    // A click here leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setFixedSize(kButtonSide, kButtonSide);
    setIconSize(QSize(14, 14));
    setToolTip(QStringLiteral("Delete this conversation"));
    setAccessibleName(QStringLiteral("Delete conversation"));
    // Only the symbol shows: no frame or fill, not even while pressed.
    setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    tint(Theme::text3());
}

void PickerDeleteButton::tint(const QColor &colour)
{
    // The colour is part of the image, so a change of colour needs a new icon.
    setIcon(AgentIcons::symbolImage(QStringLiteral("trash"), colour, 14).toIcon());
}

void PickerDeleteButton::enterEvent(QEnterEvent *event)
{
    tint(Theme::red());
    QToolButton::enterEvent(event);
}

void PickerDeleteButton::leaveEvent(QEvent *event)
{
    tint(Theme::text3());
    QToolButton::leaveEvent(event);
}

PickerRowView::PickerRowView(QWidget *parent)
    : QWidget(parent), m_titleLabel(textLabel(this)), m_subtitleLabel(textLabel(this))
{
    setAttribute(Qt::WA_Hover);
    // Without tracking, Qt sends moves only while a button is held, and a pending hover would not
    // end when the pointer moves.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
}

void PickerRowView::setTexts(const QString &title, const QFont &titleFont, const QColor &titleColour,
                             const QString &subtitle, const QFont &subtitleFont, const QColor &subtitleColour)
{
    // The full texts are kept because the labels hold shortened copies, from which a row that
    // grows wider could not restore the rest.
    m_title = title;
    m_subtitle = subtitle;
    m_titleLabel->setFont(titleFont);
    WindowText::setTextColour(m_titleLabel, titleColour);
    m_subtitleLabel->setFont(subtitleFont);
    WindowText::setTextColour(m_subtitleLabel, subtitleColour);
    m_subtitleLabel->setVisible(!subtitle.isEmpty());
    setFixedHeight(subtitle.isEmpty() ? kShortHeight : kTallHeight);
    // Needed besides the resize handler: when the height stays the same no resize comes, yet the
    // texts or fonts may have changed.
    layoutTexts();
}

void PickerRowView::setLeadingIcon(const AgentIcon &icon)
{
    m_icon = icon;
    layoutTexts();
}

void PickerRowView::setBadge(const QString &text, const QColor &colour)
{
    if (!m_badge)
        m_badge = textLabel(this);
    m_badge->setText(text);
    m_badge->setFont(WindowText::monospaced(9, QFont::Medium));
    WindowText::setTextColour(m_badge, colour);
    m_badge->adjustSize();
    layoutTexts();
}

void PickerRowView::setDeletable()
{
    // A second call would otherwise add another button and connect it too.
    if (m_deleteButton)
        return;
    m_deleteButton = new PickerDeleteButton(this);
    m_deleteButton->hide();
    QObject::connect(m_deleteButton, &QToolButton::clicked, this, [this] { deleteClicked(); });
    layoutTexts();
}

void PickerRowView::deleteClicked()
{
    if (onDelete)
        onDelete();
}

void PickerRowView::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

// The position is in global coordinates, as the enter and move handlers compare it, and has to be
// set before the pointer enters the row to hold back that hover.
void PickerRowView::setRestingPointer(const QPoint &globalPosition)
{
    m_restingPointer = globalPosition;
}

void PickerRowView::layoutTexts()
{
    // Text runs from the leading inset, or the icon's far side, to whatever stands at the trailing
    // edge. In a row 300 wide with an icon and a delete button it starts at 10 + 14 + 8 = 32 and
    // ends at 300 - 8 - 18 - 6 = 268, leaving 236.
    const int leading = m_icon.isNull() ? kTextInset : kTextInset + kIconSide + kIconGap;
    int trailing = width() - kTextInset;
    if (m_deleteButton) {
        m_deleteButton->move(width() - kButtonInset - kButtonSide, (height() - kButtonSide) / 2);
        trailing = width() - kButtonInset - kButtonSide - kTrailingGap;
    } else if (m_badge) {
        const QSize badge = m_badge->sizeHint();
        m_badge->setGeometry(width() - kTextInset - badge.width(), (height() - badge.height()) / 2, badge.width(),
                             badge.height());
        trailing = m_badge->x() - kTrailingGap;
    }
    // In a very narrow row the trailing edge falls before the leading one; the width then stays at
    // zero instead of turning negative.
    const int textWidth = std::max(0, trailing - leading);
    const QFontMetrics titleMetrics(m_titleLabel->font());
    m_titleLabel->setText(titleMetrics.elidedText(m_title, Qt::ElideRight, textWidth));
    m_titleLabel->setGeometry(leading, kTitleTop, textWidth, titleMetrics.height());
    const QFontMetrics subtitleMetrics(m_subtitleLabel->font());
    m_subtitleLabel->setText(subtitleMetrics.elidedText(m_subtitle, Qt::ElideRight, textWidth));
    // QRect's bottom is the last row inside the rectangle, hence the + 1: a title 16 high at 6 has
    // its bottom at 21, and the subtitle starts at 24.
    m_subtitleLabel->setGeometry(leading, m_titleLabel->geometry().bottom() + 1 + kSubtitleGap, textWidth,
                                 subtitleMetrics.height());
}

void PickerRowView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // Comes before the early return below, so the delete button appears even under a pointer at
    // rest; only the hover callback is held back.
    if (m_deleteButton)
        m_deleteButton->show();
    // A row that appears under a pointer at rest is not being pointed at: the selection
    // stays where the keyboard left it until the pointer moves.
    if (m_restingPointer && event->globalPosition().toPoint() == *m_restingPointer) {
        m_hoverPending = true;
        return;
    }
    if (onHover)
        onHover();
}

void PickerRowView::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event);
    // Clearing the flag makes the held-back hover fire once, at the first move away from the
    // resting position, and not again at later moves.
    if (m_hoverPending && event->globalPosition().toPoint() != m_restingPointer) {
        m_hoverPending = false;
        if (onHover)
            onHover();
    }
}

void PickerRowView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // A hover still pending ends with the visit; the next entry decides anew.
    m_hoverPending = false;
    if (m_deleteButton)
        m_deleteButton->hide();
}

void PickerRowView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        painter.setPen(QPen(Theme::selectedBorder(), 1));
        painter.setBrush(Theme::selected());
        // A pen 1 wide is centred on its path, so the half-pixel inset keeps the whole border
        // inside the row and sharp.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (!m_icon.isNull())
        m_icon.paint(painter, QRectF(kTextInset, (height() - kIconSide) / 2.0, kIconSide, kIconSide));
}

void PickerRowView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutTexts();
}

void PickerRowView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_isPressed = true;
    // Accepted whichever button it was, so the press does not travel on to the parent widget.
    event->accept();
}

void PickerRowView::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt keeps sending the pointer to the row it was pressed on: a release over another
    // row arrives here outside our bounds and activates nothing.
    const bool inside = m_isPressed && rect().contains(event->position().toPoint());
    // Cleared before the callback runs, so another activation needs a new press.
    m_isPressed = false;
    event->accept();
    if (inside && onActivate)
        onActivate();
}
