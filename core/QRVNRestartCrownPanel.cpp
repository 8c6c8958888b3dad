/*
 * Switches one card between two states, waiting and review. Each present call stores the
 * callbacks, fills the labels, sets the height and only then shows the card, and sets all that
 * differs between the states, so either may follow the other. Clicks run the stored callbacks and
 * do not hide the card themselves; dismiss() does that and drops the callbacks. The spinner's
 * timer runs only in the waiting state.
 */
#include "QRVNRestartCrownPanel.h"

#include "QRVNClampedLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// The panel's width less the column's left and right margins of 12: 460 - 24 = 436. A change of
// those margins must be made here too.
constexpr int kWrapWidth = QRVNRestartCrownPanel::panelWidth - 24;

// A ring of twelve fading ticks, turned on a timer only while shown spinning.
class Spinner : public QWidget
{
public:
    explicit Spinner(QWidget *parent)
        : QWidget(parent)
    {
        setFixedSize(14, 14);
        // Twelve steps of 80 ms make one turn in 960 ms.
        m_timer.setInterval(80);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 12;
            update();
        });
    }
    void start()
    {
        m_timer.start();
        show();
    }
    void stop()
    {
        m_timer.stop();
        hide();
    }
    bool spinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            QColor tick = Theme::text2();
            // The brightest tick is the one just behind m_step: at step 0 tick 11 has the full
            // alpha and tick 0 has 0.15 of it, at step 1 tick 0 is the bright one, so the light
            // runs clockwise. Adding 12 keeps the left side of % from going negative.
            tick.setAlphaF(tick.alphaF() * (0.15 + 0.85 * ((i + 12 - m_step) % 12) / 11.0));
            painter.setPen(QPen(tick, 1.5, Qt::SolidLine, Qt::RoundCap));
            // With the round cap a tick reaches 6.75 from the centre, just inside the half width
            // of 7.
            painter.drawLine(QPointF(0, -3), QPointF(0, -6));
            painter.rotate(30);
        }
    }

private:
    QTimer m_timer;
    int m_step = 0;
};

// The card: background, rounded corners and a one-point border, clipping its children.
class Chrome : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A pen 1 wide is centred on its path; the inset of half a pixel keeps the border whole
        // inside the widget.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(path, Theme::bg());
        painter.setPen(QPen(Theme::surface3(), 1));
        painter.drawPath(path);
    }
};

QPushButton *panelButton(const QString &title, QWidget *parent)
{
    auto *b = new QPushButton(title, parent);
    b->setFont(WindowText::monospaced(11));
    // Keeps Enter from pressing the button should the panel ever stand in a dialog.
    b->setAutoDefault(false);
    return b;
}
}

QRVNRestartCrownPanel::QRVNRestartCrownPanel(QWidget *parent)
    : QWidget(parent)
{
    // Hidden explicitly, so showing the parent window does not bring up an empty card.
    setVisible(false);
    setFixedSize(panelWidth, waitingHeight);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, int(0.45 * 255)));
    shadow->setBlurRadius(14);
    shadow->setOffset(0, 4); // the card casts downwards; y grows down here
    setGraphicsEffect(shadow);

    m_chrome = new Chrome(this);
    auto *fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(m_chrome);

    auto *column = new QVBoxLayout(m_chrome);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(0);

    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    m_titleLabel = WindowText::label(QStringLiteral("Перезапуск короны"), WindowText::monospaced(12, QFont::Medium),
                                     Theme::text1(), m_chrome);
    auto *spinner = new Spinner(m_chrome);
    // Hides the spinner explicitly; otherwise it would appear, standing still, along with the
    // card.
    spinner->stop();
    m_spinner = spinner;
    titleRow->addWidget(m_titleLabel);
    titleRow->addStretch(1);
    titleRow->addWidget(m_spinner, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    column->addSpacing(6);
    m_statusLabel = new QRVNClampedLabel(WindowText::monospaced(11), Theme::text2(), kWrapWidth, 3, m_chrome);
    column->addWidget(m_statusLabel);

    m_briefView = new QPlainTextEdit(m_chrome);
    m_briefView->setReadOnly(true);
    // Must follow setReadOnly(), which sets interaction flags of its own and would take keyboard
    // selection away again.
    m_briefView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_briefView->setFrameShape(QFrame::NoFrame);
    m_briefView->setFont(WindowText::monospaced(11));
    m_briefView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_briefView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_briefView->document()->setDocumentMargin(6);
    WindowText::setBackground(m_briefView->viewport(), Theme::surface1());
    WindowText::setTextColour(m_briefView, Theme::text1());
    m_briefView->setFixedHeight(0);
    m_briefView->hide();
    column->addSpacing(8);
    column->addWidget(m_briefView);
    // Takes up the spare height, so the issues and the buttons stay at the bottom edge in both
    // states.
    column->addStretch(1);

    m_issuesLabel = new QRVNClampedLabel(WindowText::monospaced(10), Theme::yellow(), kWrapWidth, 3, m_chrome);
    column->addWidget(m_issuesLabel);
    column->addSpacing(6);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancelBtn = panelButton(QStringLiteral("Отмена"), m_chrome);
    m_primaryBtn = panelButton(QString(), m_chrome);
    m_primaryBtn->hide();
    buttons->addWidget(m_cancelBtn);
    buttons->addWidget(m_primaryBtn);
    column->addLayout(buttons);

    connect(m_primaryBtn, &QPushButton::clicked, this, &QRVNRestartCrownPanel::primaryClicked);
    connect(m_cancelBtn, &QPushButton::clicked, this, &QRVNRestartCrownPanel::cancelClicked);
}

QRVNRestartCrownPanel::~QRVNRestartCrownPanel() = default;

// Also clears what an earlier review left behind: its issues, its brief's height and the primary
// callback. Only the cancel button remains.
void QRVNRestartCrownPanel::presentWaiting(const QString &status, std::function<void()> onCancel)
{
    m_onCancel = std::move(onCancel);
    m_onPrimary = nullptr;
    m_statusLabel->setColour(Theme::text2());
    m_statusLabel->setText(status);
    m_issuesLabel->setText(QString());
    m_briefView->hide();
    m_primaryBtn->hide();
    m_cancelBtn->setText(QStringLiteral("Отмена"));
    m_briefHeight = 0;
    m_briefView->setFixedHeight(0);
    setPanelHeight(waitingHeight);
    // The cast holds because the constructor puts a Spinner there; the type is local to this file,
    // so the header keeps a plain QWidget.
    static_cast<Spinner *>(m_spinner)->start();
    bringToFront();
}

void QRVNRestartCrownPanel::presentReview(const Review &review)
{
    m_onPrimary = review.onPrimary;
    m_onCancel = review.onCancel;
    static_cast<Spinner *>(m_spinner)->stop();
    m_statusLabel->setColour(Theme::text2());
    m_statusLabel->setText(review.status);
    m_issuesLabel->setText(review.issues);
    m_briefView->setPlainText(review.brief);
    m_briefView->moveCursor(QTextCursor::Start);
    m_briefView->verticalScrollBar()->setValue(0);
    m_briefHeight = briefReviewHeight;
    m_briefView->setFixedHeight(briefReviewHeight);
    m_briefView->show();
    m_primaryBtn->setText(review.primaryTitle);
    m_primaryBtn->show();
    m_cancelBtn->setText(QStringLiteral("Отмена"));
    setPanelHeight(reviewHeight);
    bringToFront();
    // Draws attention to the window when the owner is in another application; a duration of 0
    // lasts until the window becomes active.
    if (QGuiApplication::applicationState() != Qt::ApplicationActive)
        QApplication::alert(window(), 0);
}

void QRVNRestartCrownPanel::setStatus(const QString &status)
{
    m_statusLabel->setText(status);
}

// Clearing the callbacks also releases whatever they captured, and a click handler called
// afterwards does nothing.
void QRVNRestartCrownPanel::dismiss()
{
    static_cast<Spinner *>(m_spinner)->stop();
    hide();
    m_onPrimary = nullptr;
    m_onCancel = nullptr;
}

void QRVNRestartCrownPanel::primaryClicked()
{
    // A copy: the callback may dismiss the panel, which clears the stored one.
    if (std::function<void()> run = m_onPrimary)
        run();
}

void QRVNRestartCrownPanel::cancelClicked()
{
    // Copied for the same reason as in primaryClicked(): clearing the stored function would
    // destroy it while it runs.
    if (std::function<void()> run = m_onCancel)
        run();
}

bool QRVNRestartCrownPanel::isSpinning() const
{
    return static_cast<Spinner *>(m_spinner)->spinning();
}

QSize QRVNRestartCrownPanel::sizeHint() const
{
    return QSize(panelWidth, m_height);
}

// The window places the panel by its bottom edge, so a change of height keeps that edge.
void QRVNRestartCrownPanel::setPanelHeight(int height)
{
    // Read before the resize, which moves the bottom edge. QRect's bottom is y + height - 1, hence
    // the + 1 below: at y 500 and height 116 it is 615, and a height of 440 gives the new top 615
    // - 440 + 1 = 176.
    const int bottom = geometry().bottom();
    // A y of 0 counts as not placed yet; such a panel grows from its top edge and is not moved.
    const bool placed = parentWidget() && geometry().y() != 0;
    m_height = height;
    setFixedSize(panelWidth, height);
    if (placed)
        move(x(), bottom - height + 1);
    updateGeometry();
}

void QRVNRestartCrownPanel::bringToFront()
{
    raise();
    show();
}

#include "moc_QRVNRestartCrownPanel.cpp"
