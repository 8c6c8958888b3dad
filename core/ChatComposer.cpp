/*
 * Holds the widgets of a message composer: the text field, a small ring of usage arcs and the
 * model and effort picker. The field turns keys, pastes and drops into calls on its delegate and
 * otherwise edits plain text. The ring works out its arcs from the limits afresh at each paint.
 * The picker builds its buttons once from the catalog, sends a click to the session, then rereads
 * the session to mark what is chosen, so the session and not the buttons decides what shows as
 * current.
 */
#include "ChatComposer.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Catalog/ModelCatalog.h"
#include "ChatRows.h"
#include "Session.h"
#include "Theme.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QTextBlock>
#include <QToolButton>

#include <cmath>

// --- message field ---------------------------------------------------------------

ChatInputTextView::ChatInputTextView(QWidget *parent)
    : QTextEdit(parent)
{
    setAcceptRichText(false);
    setUndoRedoEnabled(true);
    setFont(ChatFonts::system(13));
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The space around the text comes from the viewport margins alone, so the document's size,
    // which fittingHeight() reads, is text and nothing else.
    document()->setDocumentMargin(0);
    setViewportMargins(kHorizontalInset, kVerticalInset, kHorizontalInset, kVerticalInset);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Window, Qt::transparent);
    palette.setColor(QPalette::Text, Theme::text1());
    setPalette(palette);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // With true, Qt would use Tab to move the focus before keyPressEvent() could see it, and Tab
    // could not accept a completion.
    setTabChangesFocus(false);
}

// The height for the present text, from one line up to a cap of about kMaxLines lines, after which
// the scroll bar takes over. With a line spacing of 16 and an inset of 6, one line needs max(16 +
// 12, 16 + 12 + 2) = 30. Wrapped lines count, so the result depends on the width too.
int ChatInputTextView::fittingHeight() const
{
    const double h = QFontMetricsF(font()).lineSpacing();
    const double used = document()->size().height();
    const int i = kVerticalInset;
    const double oneLine = std::ceil(h) + 2 * i;
    const double grown = std::max(oneLine, used + 2 * i + 2);
    return int(std::ceil(std::min(std::ceil(kMaxLines * h) + i, grown)));
}

void ChatInputTextView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool isReturn = key == Qt::Key_Return || key == Qt::Key_Enter;
    const bool shift = mods & Qt::ShiftModifier;
    const bool plain = !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    // An open completion menu gets its keys first. Shift+Return is let past to insert its line
    // feed, and keys the menu does not use reach the editor below, so typing goes on while it is
    // open.
    if (chatDelegate && chatDelegate->chatInputCompletionOpen() && !(isReturn && shift)) {
        // Return accepts under any modifier but Shift; Tab and Right only without one, so
        // Shift+Right still extends the selection.
        if (isReturn || ((key == Qt::Key_Tab || key == Qt::Key_Right) && plain)) {
            chatDelegate->chatInputAcceptCompletion();
            return;
        }
        if (key == Qt::Key_Escape) {
            chatDelegate->chatInputDismissCompletion();
            return;
        }
        if ((key == Qt::Key_Down || key == Qt::Key_Up) && plain) {
            chatDelegate->chatInputMoveSelection(key == Qt::Key_Down ? 1 : -1);
            return;
        }
    }
    if (isReturn && !shift) {
        if (chatDelegate)
            chatDelegate->chatInputSubmit();
        return;
    }
    if (isReturn) {
        // A plain line feed, not the line separator an editor puts for Shift+Return.
        insertPlainText(QStringLiteral("\n"));
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// Plain-text editing alone would refuse files and images, and then a paste or drop of them would
// not reach insertFromMimeData().
bool ChatInputTextView::canInsertFromMimeData(const QMimeData *source) const
{
    return source && (source->hasText() || source->hasUrls() || source->hasImage());
}

// The delegate has the first claim, and true from it ends the matter. Its second argument tells a
// paste (true) from a drop (false).
void ChatInputTextView::insertFromMimeData(const QMimeData *source)
{
    if (chatDelegate && chatDelegate->chatInputUpload(source, !m_dropping))
        return;
    if (source && source->hasText())
        insertPlainText(source->text());
}

// The base class calls insertFromMimeData() before it returns, so the flag covers just this drop.
void ChatInputTextView::dropEvent(QDropEvent *event)
{
    m_dropping = true;
    QTextEdit::dropEvent(event);
    m_dropping = false;
}

// --- usage ring -------------------------------------------------------------------

ChatLimitsRingView::ChatLimitsRingView(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(16, 16);
    setCursor(Qt::PointingHandCursor);
}

// The bounds are strict: 75 is still green and 90 still the accent colour. Staleness overrides the
// level.
QColor ChatLimitsRingView::usageColour(double percent, bool stale)
{
    if (stale)
        return Theme::text3();
    if (percent > 90)
        return Theme::red();
    if (percent > 75)
        return Theme::accent();
    return Theme::green();
}

// The outer ring shows the five-hour window, or the weekly one when that is missing; the inner
// ring is drawn only when both are known. Without limits the outer track alone remains.
QList<ChatLimitsRingView::Arc> ChatLimitsRingView::arcs(const std::optional<AgentLimits> &limits)
{
    const bool stale = !limits || limits->stale;
    std::optional<LimitWindow> outer;
    std::optional<LimitWindow> inner;
    if (limits) {
        outer = limits->fiveHour ? limits->fiveHour : limits->weekly;
        if (limits->fiveHour)
            inner = limits->weekly;
    }
    QList<Arc> out;
    const auto ring = [&](const std::optional<LimitWindow> &window, double radius, double width) {
        out << Arc{90, 360, radius, width, Theme::surface3(), false};
        // A reading that is not a number draws no usage.
        if (window && window->usedPercent > 0) {
            // Qt counts angles anticlockwise from three o'clock, so 90 is the top and the negative
            // span runs clockwise: 40 percent gives -144 degrees. Anything over 100 stops at a
            // full turn.
            const double p = std::min(window->usedPercent, 100.0);
            out << Arc{90, -p * 3.6, radius, width, usageColour(p, stale), true};
        }
    };
    // The outer stroke reaches 6.5 + 1.1 = 7.6 from the centre, inside the 8 the widget has; its
    // inner edge at 5.4 clears the inner ring's 4.5.
    ring(outer, 6.5, 2.2);
    if (inner)
        ring(inner, 3.5, 2.0);
    return out;
}

void ChatLimitsRingView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    for (const Arc &arc : arcs(limits)) {
        QPen pen(arc.colour, arc.lineWidth);
        pen.setCapStyle(arc.roundCap ? Qt::RoundCap : Qt::FlatCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF box(centre.x() - arc.radius, centre.y() - arc.radius, 2 * arc.radius, 2 * arc.radius);
        // drawArc() takes sixteenths of a degree, so 90 becomes 1440. A full turn is drawn as an
        // ellipse, which has no ends to cap.
        if (std::abs(arc.spanDegrees) >= 360)
            p.drawEllipse(box);
        else
            p.drawArc(box, int(std::lround(arc.startDegrees * 16)), int(std::lround(arc.spanDegrees * 16)));
    }
}

void ChatLimitsRingView::mouseReleaseEvent(QMouseEvent *event)
{
    if (rect().contains(event->position().toPoint()) && onClick)
        onClick();
}

// --- model and effort picker ------------------------------------------------------

namespace {

QLabel *caption(const QString &text, QFont::Weight weight)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ChatFonts::system(9, weight));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::text3());
    label->setPalette(palette);
    return label;
}

// One model of the list: its name (and id beneath when they differ) and, for the
// current model, the check mark at the trailing end.
class ModelRowButton : public QToolButton
{
public:
    // Either the name alone or name and id with a line feed between; reflect() sets it, and the
    // line feed decides the row's height and drawing.
    QString title;
    bool current = false;

    ModelRowButton()
    {
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {200, title.contains(QLatin1Char('\n')) ? 32 : 24}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::surface2());
            p.drawRoundedRect(QRectF(rect()), 4, 4);
        }
        const QStringList lines = title.split(QLatin1Char('\n'));
        const QFont nameFont = ChatFonts::system(12, current ? QFont::DemiBold : QFont::Normal);
        // The 22 on the right keep the text clear of the check mark, which spans from 18 to 8
        // before the edge.
        const QRect textRect = rect().adjusted(6, 2, -22, -2);
        if (lines.size() == 2) {
            const QFont idFont = ChatFonts::system(10);
            const int nameHeight = QFontMetrics(nameFont).height();
            p.setFont(nameFont);
            p.setPen(current ? Theme::text1() : Theme::text2());
            p.drawText(textRect.adjusted(0, 0, 0, -(textRect.height() - nameHeight)), Qt::AlignLeft | Qt::AlignVCenter,
                       lines[0]);
            p.setFont(idFont);
            p.setPen(Theme::text3());
            p.drawText(textRect.adjusted(0, nameHeight, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, lines[1]);
        } else {
            p.setFont(nameFont);
            p.setPen(current ? Theme::text1() : Theme::text2());
            p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, title);
        }
        if (current) {
            const AgentIcon check = AgentIcons::symbolImage(QStringLiteral("checkmark"), Theme::accent(), 10);
            check.paint(p, QRectF(width() - 18, (height() - 10) / 2.0, 10, 10));
        }
    }
    // The base painting is replaced, so the hover fill needs its own repaint on entering and
    // leaving.
    void enterEvent(QEnterEvent *event) override
    {
        QToolButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent *event) override
    {
        QToolButton::leaveEvent(event);
        update();
    }
};

} // namespace

ChatModelPopoverController::ChatModelPopoverController(Session *session, const ModelCatalog &catalog, QWidget *parent)
    : QWidget(parent)
    , m_session(session)
    , m_catalog(catalog)
    , m_stack(new QVBoxLayout(this))
{
    setFixedWidth(220);
    m_stack->setContentsMargins(10, 10, 10, 10);
    m_stack->setSpacing(4);
    m_stack->addWidget(caption(QStringLiteral("MODEL"), QFont::DemiBold));
    if (m_session)
        m_modelEntries = m_catalog.list(m_session->agent()).models;
    // Buttons and entries share their index, which reflect() relies on, and the object name
    // carries the model id to modelClicked().
    for (const ModelCatalogEntry &entry : std::as_const(m_modelEntries)) {
        auto *button = new ModelRowButton;
        button->setObjectName(entry.id);
        QObject::connect(button, &QToolButton::clicked, this, [this, button] { modelClicked(button); });
        m_stack->addWidget(button);
        m_modelButtons << button;
    }
    if (m_session) {
        if (const std::optional<QStringList> efforts = m_catalog.list(m_session->agent()).efforts)
            m_efforts = *efforts;
    }
    if (!m_efforts.isEmpty()) {
        m_stack->addSpacing(10);
        m_stack->addWidget(caption(QStringLiteral("EFFORT"), QFont::DemiBold));
        auto *row = new QHBoxLayout;
        row->setSpacing(2);
        for (qsizetype i = 0; i < m_efforts.size(); ++i) {
            auto *button = new QToolButton;
            button->setText(m_efforts[i]);
            button->setCheckable(true);
            // Exclusive buttons could not all be unchecked, which reflect() needs when the session
            // has no effort set.
            button->setAutoExclusive(false);
            button->setFont(ChatFonts::system(10));
            // The chosen effort must read as chosen in every desktop style.
            button->setStyleSheet(QStringLiteral(
                "QToolButton { color: %1; background: %2; border: 1px solid %3; border-radius: 4px; padding: 2px 0px; }"
                "QToolButton:checked { color: %4; background: %5; border-color: %5; }")
                                      .arg(Theme::text2().name(QColor::HexArgb), Theme::surface2().name(),
                                           Theme::surface3().name(), Theme::bg().name(), Theme::accent().name()));
            button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            QObject::connect(button, &QToolButton::clicked, this, [this, i] { effortChanged(int(i)); });
            row->addWidget(button);
            m_effortButtons << button;
        }
        m_stack->addLayout(row);
        auto *ends = new QHBoxLayout;
        ends->addWidget(caption(QStringLiteral("Faster"), QFont::Normal));
        ends->addStretch(1);
        ends->addWidget(caption(QStringLiteral("Smarter"), QFont::Normal));
        m_stack->addLayout(ends);
    }
    QPalette palette = this->palette();
    palette.setColor(QPalette::Button, Theme::surface2());
    palette.setColor(QPalette::ButtonText, Theme::text2());
    palette.setColor(QPalette::Highlight, Theme::accent());
    setPalette(palette);
    // The model rows have no title until this runs, so it has to follow the building.
    reflect();
}

// A missing or empty display name falls back to the id. Name "Big" with id "big-1" gives two
// lines; a name equal to the id gives one.
QString ChatModelPopoverController::titleFor(const QString &id, const std::optional<ModelCatalogEntry> &entry)
{
    const QString name = entry && entry->displayName && !entry->displayName->isEmpty() ? *entry->displayName : id;
    return name == id ? name : name + QLatin1Char('\n') + id;
}

void ChatModelPopoverController::reflect()
{
    if (!m_session)
        return;
    const QString current = m_catalog.displayModelID(m_session->model(), m_session->agent());
    for (qsizetype i = 0; i < m_modelButtons.size(); ++i) {
        auto *button = static_cast<ModelRowButton *>(m_modelButtons[i]);
        const QString id = button->objectName();
        const std::optional<ModelCatalogEntry> entry =
            i < m_modelEntries.size() ? std::optional<ModelCatalogEntry>(m_modelEntries[i]) : std::nullopt;
        button->title = titleFor(id, entry);
        // Model ids match in any letter case, efforts below only exactly; with no match nothing is
        // marked.
        button->current = id.compare(current, Qt::CaseInsensitive) == 0;
        button->setToolTip(button->current ? QStringLiteral("current") : QString());
        button->updateGeometry();
        button->update();
    }
    const std::optional<QString> effort = m_session->effort();
    for (qsizetype i = 0; i < m_effortButtons.size(); ++i)
        m_effortButtons[i]->setChecked(effort && *effort == m_efforts[i]);
}

// Only for the model rows: the cast is unchecked, and an effort button is not a ModelRowButton.
bool ChatModelPopoverController::isChecked(const QToolButton *button) const
{
    return static_cast<const ModelRowButton *>(button)->current;
}

void ChatModelPopoverController::modelClicked(QToolButton *button)
{
    if (button && !button->objectName().isEmpty())
        pickModel(button->objectName());
}

// The order matters: reflect() must see the model after the switch. onPick comes last, and is
// called even without a session or when the model was already current.
void ChatModelPopoverController::pickModel(const QString &id)
{
    if (m_session)
        m_session->switchModel(id);
    reflect();
    if (onPick)
        onPick();
}

void ChatModelPopoverController::effortChanged(int index)
{
    if (index < 0 || index >= m_efforts.size()) {
        reflect();
        return;
    }
    if (m_session)
        m_session->switchEffort(m_efforts[index]);
    // A click has already toggled the button by now, so clicking the chosen effort would leave it
    // unmarked without this.
    reflect();
    if (onPick)
        onPick();
}
