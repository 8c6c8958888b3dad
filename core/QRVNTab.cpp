/*
 * Draws one tab of fixed height: two text lines, a close button and, for a session, a dot that
 * glows and pulses while calling. QRVNTabText keeps its runs whole and shortens one only for the
 * width it is shown at, so its size hint stays that of the full text. QRVNTab derives naturalWidth
 * and floorWidth from those hints and takes a width from outside through setFitWidth; on a resize
 * place() lays the children out with the same margins.
 */
#include "QRVNTab.h"

#include "FileNameElision.h"
#include "SingleClickButton.h"
#include "Theme.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kHeight = 36;
constexpr int kMaxWidth = 140;
// The narrowest a file tab is cut to before the strip scrolls instead: room for about
// fifteen characters of its name, start and extension.
constexpr int kFileFloor = 180;
constexpr int kCloseWidth = 16;

int runsWidth(const QList<QRVNTabText::Run> &runs)
{
    int width = 0;
    for (const QRVNTabText::Run &run : runs)
        width += QFontMetrics(run.font).horizontalAdvance(run.text);
    return width;
}
}

// --- text ---

QRVNTabText::QRVNTabText(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::ArrowCursor);
}

void QRVNTabText::setRuns(const QList<Run> &runs)
{
    m_runs = runs;
    updateGeometry();
    update();
}

QString QRVNTabText::text() const
{
    QString all;
    for (const Run &run : m_runs)
        all += run.text;
    return all;
}

QSize QRVNTabText::sizeHint() const
{
    int height = 0;
    for (const Run &run : m_runs)
        height = std::max(height, QFontMetrics(run.font).height());
    return {runsWidth(m_runs), height};
}

// The result has one string per run, in order, as paintEvent pairs them by index. Only the last
// run marked as cuttable is shortened: with widths 30, 90 and 10, the middle one cuttable and 100
// available, it gets 60. With none marked the text stays whole.
QStringList QRVNTabText::shownRuns(int available) const
{
    QStringList shown;
    for (const Run &run : m_runs)
        shown << run.text;
    if (runsWidth(m_runs) <= available)
        return shown;
    qsizetype cut = -1;
    for (qsizetype i = 0; i < m_runs.size(); ++i) {
        if (m_runs.at(i).cut != Cut::none)
            cut = i;
    }
    if (cut < 0)
        return shown;
    int others = 0;
    for (qsizetype i = 0; i < m_runs.size(); ++i) {
        if (i != cut)
            others += QFontMetrics(m_runs.at(i).font).horizontalAdvance(m_runs.at(i).text);
    }
    const Run &run = m_runs.at(cut);
    const QFontMetrics metrics(run.font);
    const int room = std::max(0, available - others);
    shown[cut] = run.cut == Cut::fileName ? FileNameElision::elided(run.text, metrics, room)
                                          : metrics.elidedText(run.text, Qt::ElideMiddle, room);
    return shown;
}

QString QRVNTabText::shownText() const
{
    return shownRuns(width()).join(QString());
}

void QRVNTabText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    int x = 0;
    const QStringList shown = shownRuns(width());
    for (qsizetype i = 0; i < m_runs.size(); ++i) {
        const Run &run = m_runs.at(i);
        const QFontMetrics metrics(run.font);
        painter.setFont(run.font);
        painter.setPen(run.colour.value_or(palette().color(QPalette::WindowText)));
        // Centres the font's box: a height of 20, ascent 12 and descent 4 put the baseline at 14,
        // so the box spans 2 to 18.
        const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
        painter.drawText(x, baseline, shown.at(i));
        x += metrics.horizontalAdvance(shown.at(i));
    }
}

void QRVNTabText::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick)
        onClick();
}

// Qt sends a release after both presses of a double click, so onClick can run before this and
// again after it.
void QRVNTabText::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && onDoubleClick)
        onDoubleClick();
}

// --- dot ---

QRVNTabDot::QRVNTabDot(QWidget *parent)
    : QWidget(parent)
{
    // Room around the 6-point dot for its glow (radius 4).
    setFixedSize(14, 14);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QRVNTabDot::~QRVNTabDot() = default;

void QRVNTabDot::setLook(const QColor &colour, bool calling)
{
    m_colour = colour;
    m_calling = calling;
    // The animation is made only on the change to calling, so repeated calls keep its phase. It
    // begins and ends at 0.3 to loop without a jump.
    if (calling && !m_pulse) {
        m_pulse = new QVariantAnimation(this);
        m_pulse->setDuration(2800);
        m_pulse->setKeyValueAt(0, 0.3);
        m_pulse->setKeyValueAt(0.5, 1.0);
        m_pulse->setKeyValueAt(1, 0.3);
        m_pulse->setEasingCurve(QEasingCurve::InOutSine);
        m_pulse->setLoopCount(-1);
        connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_opacity = value.toDouble();
            update();
        });
        m_pulse->start();
    } else if (!calling && m_pulse) {
        delete m_pulse;
        m_pulse = nullptr;
        // Without this the dot would stay at the opacity of the last frame.
        m_opacity = 1.0;
    }
    update();
}

void QRVNTabDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    const QPointF centre = QRectF(rect()).center();
    if (m_calling) {
        QRadialGradient glow(centre, 7);
        QColor inner = m_colour;
        inner.setAlphaF(0.7);
        QColor outer = m_colour;
        outer.setAlphaF(0);
        // The glow starts fading at 0.4 of radius 7, which is 2.8 points out and so just under the
        // edge of the solid dot of radius 3.
        glow.setColorAt(0.4, inner);
        glow.setColorAt(1, outer);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(centre, 7, 7);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colour);
    painter.drawEllipse(centre, 3, 3);
}

// --- tab ---

QRVNTab::QRVNTab(Kind kind, bool active, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_active(active)
    , m_title(new QRVNTabText(this))
    , m_subtitle(new QRVNTabText(this))
    , m_close(new SingleClickButton(QStringLiteral("\u00D7"), this))
{
    if (kind == Kind::session)
        m_dot = new QRVNTabDot(this);
    setFixedHeight(kHeight);
    m_close->setFlat(true);
    m_close->setFocusPolicy(Qt::NoFocus);
    m_close->setFixedWidth(kCloseWidth);
    QFont closeFont = m_close->font();
    closeFont.setPointSize(11);
    m_close->setFont(closeFont);
    m_close->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }")
                               .arg(Theme::text2().name(QColor::HexArgb)));
    // Beneath its siblings, so the title and the close button win where the lines overlap.
    m_subtitle->lower();
}

void QRVNTab::setStripe(const std::optional<QColor> &colour)
{
    m_stripe = colour;
    update();
}

// The title line needs lead + title + 16, as the title reaches 2 points into the close button.
// place() uses the same sums, so changing one means changing the other. A session with title 80
// and subtitle 100 needs max(110, 120) = 120; only file tabs may pass kMaxWidth.
int QRVNTab::naturalWidth() const
{
    const int lead = m_dot ? 5 + 6 + 3 : 4;
    const int titleWidth = lead + m_title->sizeHint().width() - 2 + kCloseWidth + 2;
    const int lineWidth = lead + m_subtitle->sizeHint().width() + 6;
    const int whole = std::max(titleWidth, lineWidth);
    return m_kind == Kind::file ? whole : std::min(kMaxWidth, whole);
}

// A file tab of natural width 300 may shrink to 180, one of 120 not at all; for other kinds the
// floor is the natural width, which is already capped.
int QRVNTab::floorWidth() const
{
    return std::min(m_kind == Kind::file ? kFileFloor : kMaxWidth, naturalWidth());
}

// An empty width goes back to the natural one. An unchanged value returns early and asks for no
// new layout.
void QRVNTab::setFitWidth(std::optional<int> width)
{
    if (m_fitWidth == width)
        return;
    m_fitWidth = width;
    updateGeometry();
}

QSize QRVNTab::sizeHint() const
{
    return {m_fitWidth.value_or(naturalWidth()), kHeight};
}

void QRVNTab::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// At height 36 the lines centre on 11 and 25. The dot widget is 14 wide for its glow and moves to
// x 1, so the visible dot spans 5 to 11, inside the lead of 14.
void QRVNTab::place()
{
    const int top = height() / 2 - 7;
    const int bottom = height() / 2 + 7;
    int lead = 4;
    if (m_dot) {
        m_dot->move(5 + 3 - m_dot->width() / 2, top - m_dot->height() / 2);
        lead = 5 + 6 + 3;
    }
    const int closeX = width() - 2 - kCloseWidth;
    const int titleHeight = m_title->sizeHint().height();
    m_title->setGeometry(lead, top - titleHeight / 2, std::max(0, closeX + 2 - lead), titleHeight);
    m_close->setGeometry(closeX, top - 8, kCloseWidth, 16);
    const int lineHeight = m_subtitle->sizeHint().height();
    m_subtitle->setGeometry(lead, bottom - lineHeight / 2,
                            std::max(0, std::min(m_subtitle->sizeHint().width(), width() - 6 - lead)), lineHeight);
}

void QRVNTab::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_active) {
        QColor border = Theme::accent();
        border.setAlphaF(0.5);
        painter.setPen(QPen(border, 1));
        painter.setBrush(Theme::surface2());
        // The half-point inset keeps the whole 1-point border inside the widget, where its outer
        // half would otherwise be clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
    if (m_stripe) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*m_stripe);
        painter.drawRoundedRect(QRectF(6, height() - 1 - 2, std::max(0, width() - 12), 2), 1, 1);
    }
}

void QRVNTab::contextMenuEvent(QContextMenuEvent *event)
{
    if (onContextMenu)
        onContextMenu(event->globalPos());
}
