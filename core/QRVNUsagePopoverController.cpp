/*
 * Draws the popover's rows from two pieces of state: the latest limits by agent ID and the set of
 * expanded agent IDs. A delivery from a service, a click on an agent row and a change of detail
 * level each update that state and then call rebuildRows, which drops the row widgets and makes
 * new ones, while the header and the switcher are built once. The refresh button only asks the
 * services to fetch; new limits reach the rows through the subscriptions. The second class is the
 * popup window around such content, which moves back to its anchor whenever a change of content
 * resizes it.
 */
#include "QRVNUsagePopoverController.h"

#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Limits/AgentLimitsService.h"
#include "Platform/UserDefaults.h"
#include "QRVNUsageBar.h"
#include "QRVNUsageFormat.h"
#include "ScreenFit.h"
#include "Theme.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
const QString kLevelKey = QStringLiteral("QRVNUsageDetailLevel");
// The position here is the button id in makeSwitcher and the index levelChanged receives, so the
// titles there must keep this order.
const QList<QRVNUsageDetailLevel> kAllLevels{QRVNUsageDetailLevel::detailed, QRVNUsageDetailLevel::compact};

// Staleness outranks the percentage, and both limits are exclusive: 75 is green, 75.1 and 90 are
// accent, 90.1 is red. The unrounded value decides, so 90.4 reads "90% used" and is already red.
QColor percentColor(double percent, bool stale)
{
    if (stale)
        return Theme::text3();
    if (percent > 90)
        return Theme::red();
    return percent > 75 ? Theme::accent() : Theme::green();
}

// One agent's clickable row.
class QRVNUsageAgentRow : public QWidget
{
public:
    QRVNUsageAgentRow(const QString &agentID, std::function<void(const QString &)> onClick)
        : m_agentID(agentID)
        , m_onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("agentRow:") + agentID);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The click may rebuild the rows and detach this one, so nothing touches the row after the
        // callback. A press released outside the row does nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onClick)
            m_onClick(m_agentID);
    }

private:
    QString m_agentID;
    std::function<void(const QString &)> m_onClick;
};

QWidget *spacer()
{
    auto *widget = new QWidget;
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return widget;
}
}

// An empty list of specs is taken as given and shows no agents. The expansion set must be filled
// before the first rebuildRows reads it, and subscribe comes last because a delivery rebuilds into
// m_rows.
QRVNUsagePopoverController::QRVNUsagePopoverController(std::optional<QList<QRVNUsageAgentSpec>> specs,
                                                       QWidget *parent)
    : QWidget(parent)
    , m_specs(specs ? *specs : QRVNUsageAgentSpec::all())
    , m_level(AppSettings::usageDetailLevel())
{
    applyLevelToExpansion();
    setFixedWidth(296);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);
    column->addWidget(makeHeader());
    column->addWidget(makeSwitcher());
    auto *rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(10);
    column->addWidget(rows);
    rebuildRows();
    subscribe();
}

QRVNUsagePopoverController::~QRVNUsagePopoverController()
{
    // Each entry holds its service by shared pointer, so the service still exists when the token
    // is handed back.
    for (const auto &[service, token] : m_subscriptions)
        service->unsubscribe(token);
}

// Resets every agent to the level's default, so rows opened or closed by hand lose that state:
// detailed expands all specs, compact none.
void QRVNUsagePopoverController::applyLevelToExpansion()
{
    m_expanded.clear();
    if (m_level == QRVNUsageDetailLevel::detailed) {
        for (const QRVNUsageAgentSpec &spec : m_specs)
            m_expanded.insert(spec.agentID);
    }
}

void QRVNUsagePopoverController::subscribe()
{
    for (const QRVNUsageAgentSpec &spec : m_specs) {
        QPointer<QRVNUsagePopoverController> self(this);
        const QString agentID = spec.agentID;
        const QUuid token = spec.service->subscribe([self, agentID](const AgentLimits &limits) {
            if (!self)
                return;
            self->m_limits.insert(agentID, limits);
            self->rebuildRows();
        });
        m_subscriptions.append({spec.service, token});
    }
}

void QRVNUsagePopoverController::rebuildRows()
{
    // A row's own click rebuilds the rows: the old ones go once that event has returned.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            // Hidden and without a parent, the old column no longer counts in the size or shows
            // beside its replacement while it waits for deletion.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        delete item;
    }
    for (const QRVNUsageAgentSpec &spec : m_specs) {
        QWidget *column = makeAgentColumn(spec);
        m_rows->addWidget(column);
        column->show(); // now, not at the next event: the size below must count it
    }
    // The height follows the content: a rebuild after a delivery or a toggle grows or
    // shrinks the popover around the new rows.
    layout()->activate();
    // This widget first, then the window, whose layout measures it. With no parent the controller
    // is its own window and one call is enough.
    adjustSize();
    if (window() != this)
        window()->adjustSize();
}

QWidget *QRVNUsagePopoverController::makeHeader()
{
    auto *header = new QWidget;
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *title = new QRVNUsageLabel(QStringLiteral("Usage"), 12, QFont::Bold, Theme::text1());
    title->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->addWidget(title);
    row->addWidget(spacer(), 1);
    auto *scope = new QRVNUsageLabel(QStringLiteral("all agents"), 10, QFont::Normal, Theme::text3());
    scope->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->addWidget(scope);
    QToolButton *refresh = qrvnUsageRefreshButton([this] { refreshClicked(); });
    refresh->setObjectName(QStringLiteral("refresh"));
    row->addWidget(refresh);
    return header;
}

QWidget *QRVNUsagePopoverController::makeSwitcher()
{
    auto *switcher = new QWidget;
    auto *row = new QHBoxLayout(switcher);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *group = new QButtonGroup(switcher);
    group->setExclusive(true);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(10);
    const QStringList titles{QStringLiteral("Detailed"), QStringLiteral("Compact")};
    for (int i = 0; i < kAllLevels.size(); ++i) {
        auto *button = new QPushButton(titles[i]);
        button->setObjectName(titles[i]);
        button->setCheckable(true);
        button->setFont(font);
        // Set before the signal is connected, and idClicked reports only clicks anyway, so the
        // initial choice does not pass through levelChanged and is not written back.
        button->setChecked(kAllLevels[i] == m_level);
        group->addButton(button, i);
        row->addWidget(button);
    }
    // A click on the button already checked also arrives here and returns all rows to that level's
    // default.
    connect(group, &QButtonGroup::idClicked, this, &QRVNUsagePopoverController::levelChanged);
    row->addStretch(1);
    return switcher;
}

QWidget *QRVNUsagePopoverController::makeAgentColumn(const QRVNUsageAgentSpec &spec)
{
    auto *column = new QWidget;
    column->setObjectName(QStringLiteral("column:") + spec.agentID);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(7);
    const auto found = m_limits.constFind(spec.agentID);
    // No entry means that no limits have been delivered yet, which stays distinct from limits that
    // came but are empty.
    const std::optional<AgentLimits> limits =
        found == m_limits.constEnd() ? std::nullopt : std::optional<AgentLimits>(*found);
    stack->addWidget(makeAgentRow(spec, limits));
    if (m_expanded.contains(spec.agentID)) {
        if (limits && !QRVNUsageFormat::segments(limits).isEmpty())
            stack->addWidget(makeBarRows(*limits));
        else
            stack->addWidget(new QRVNUsageLabel(QStringLiteral("No usage data yet"), 10, QFont::Normal, Theme::text3()));
    }
    return column;
}

QWidget *QRVNUsagePopoverController::makeAgentRow(const QRVNUsageAgentSpec &spec,
                                                  const std::optional<AgentLimits> &limits)
{
    QPointer<QRVNUsagePopoverController> self(this);
    auto *rowWidget = new QRVNUsageAgentRow(spec.agentID, [self](const QString &agentID) {
        if (self)
            self->toggleExpansion(agentID);
    });
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    row->addWidget(qrvnUsageMarkView(spec, 14));
    auto *title = new QRVNUsageLabel(spec.title, 11, QFont::Bold, Theme::text1());
    title->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->addWidget(title);

    const bool expanded = m_expanded.contains(spec.agentID);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<QString> caption;
    // The order matters: empty limits say so even when they are stale, stale ones show their age
    // in place of a reset time, and fresh ones get the reset caption only when expanded.
    if (!limits || limits->isEmpty()) {
        caption = QStringLiteral("No usage data yet");
    } else if (limits->stale) {
        const std::optional<LimitsTime> fetched = spec.service->lastSuccessfulFetch();
        caption = fetched ? QRVNUsageFormat::formatUpdated(LimitsClock::toDateTime(*fetched), true, now)
                          : QStringLiteral("stale, age unknown");
    } else if (expanded) {
        caption = QRVNUsageFormat::resetsCaption(limits, now);
    }
    if (caption) {
        auto *label = new QRVNUsageLabel(*caption, 10, QFont::Normal, Theme::text3());
        label->setObjectName(QStringLiteral("caption"));
        row->addWidget(label, 1);
    }
    // A caption takes the free width itself; without one the spacer does, which keeps the
    // percentage and the chevron at the right edge.
    row->addWidget(spacer(), caption ? 0 : 1);
    // Only a collapsed row shows the highest percentage, since an expanded one lists each window
    // below. Reading limits->stale relies on overallUsedPercent giving a value only for limits
    // that are present.
    if (!expanded) {
        if (const std::optional<double> p = QRVNUsageFormat::overallUsedPercent(limits)) {
            auto *used = new QRVNUsageLabel(QString::number(QRVNUsageFormat::wholePercent(*p)) + QStringLiteral("% used"),
                                            10, QFont::Medium, percentColor(*p, limits->stale));
            used->setObjectName(QStringLiteral("used"));
            row->addWidget(used);
        }
    }
    auto *chevron = new QLabel;
    chevron->setObjectName(QStringLiteral("chevron"));
    const QString symbol = expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");
    chevron->setPixmap(QPixmap::fromImage(AgentIcons::symbolImage(symbol, Theme::text3(), 9).toImage(2.0)));
    chevron->setFixedSize(9, 9);
    row->addWidget(chevron);
    return rowWidget;
}

// The width left for the reset text is what the fixed parts leave: 296 less margins of 24 gives
// 272, less 52 + 96 + 34 for label, bar and percentage and 3 gaps of 8 gives 66.
QWidget *QRVNUsagePopoverController::makeBarRows(const AgentLimits &limits)
{
    auto *rows = new QWidget;
    auto *stack = new QVBoxLayout(rows);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    const QDateTime now = QDateTime::currentDateTime();
    for (const QRVNUsageSegment &segment : QRVNUsageFormat::segments(limits)) {
        const QRVNUsageFormat::WindowRow texts =
            QRVNUsageFormat::windowRow(segment, now, QTimeZone::systemTimeZone(), QLocale());
        auto *rowWidget = new QWidget;
        rowWidget->setObjectName(QStringLiteral("window:") + texts.labelText);
        auto *row = new QHBoxLayout(rowWidget);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto *label = new QRVNUsageLabel(texts.labelText, 10, QFont::Normal, Theme::text2());
        label->setFixedWidth(52);
        label->setObjectName(QStringLiteral("windowLabel"));
        auto *bar = new QRVNUsageBar;
        bar->setFixedSize(96, 4);
        bar->setUsedPercent(segment.usedPercent, limits.stale);
        auto *percent = new QRVNUsageLabel(texts.percentText, 10, QFont::Medium,
                                           limits.stale ? Theme::text3() : Theme::text2());
        percent->setFixedWidth(34);
        percent->setObjectName(QStringLiteral("windowPercent"));
        percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto *reset = new QRVNUsageLabel(texts.resetText.value_or(QString()), 10, QFont::Normal, Theme::text3());
        reset->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(label);
        row->addWidget(bar);
        row->addWidget(percent);
        row->addWidget(reset, 1);
        stack->addWidget(rowWidget);
    }
    return rows;
}

void QRVNUsagePopoverController::toggleExpansion(const QString &agentID)
{
    // remove tells whether the ID was in the set, so one call both collapses an expanded agent and
    // detects a collapsed one.
    if (!m_expanded.remove(agentID))
        m_expanded.insert(agentID);
    rebuildRows();
}

void QRVNUsagePopoverController::levelChanged(int index)
{
    if (index < 0 || index >= kAllLevels.size())
        return;
    m_level = kAllLevels[index];
    // Only the level is stored; rows toggled by hand last until the next level change or the end
    // of this popover.
    UserDefaults::standard().setValue(kLevelKey, usageDetailLevelRawValue(m_level));
    applyLevelToExpansion();
    rebuildRows();
}

void QRVNUsagePopoverController::refreshClicked()
{
    for (const QRVNUsageAgentSpec &spec : m_specs)
        spec.service->refreshNow();
}

QRVNUsagePopover::QRVNUsagePopover(QWidget *content)
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint)
    , m_content(content)
{
    // Qt would otherwise pass the press that closes a popup on to the widget beneath it.
    setAttribute(Qt::WA_NoMouseReplay);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Holds the window at its content's size hint, so new rows resize it and resizeEvent places it
    // again.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    setPalette(palette);
    setAutoFillBackground(true);
}

// The size must be settled before placing, because placeAtAnchor works from size(), and placing
// comes before show so that the popover appears where it belongs. While hidden, resizeEvent leaves
// the position alone.
void QRVNUsagePopover::showAbove(QWidget *anchor)
{
    m_anchor = anchor;
    adjustSize();
    placeAtAnchor();
    show();
}

void QRVNUsagePopover::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The first limits arrive after the popover is shown and add rows: grown downward from
    // where it stood, it would cover the meter that opened it, and the click meant to
    // close it would land on the popover.
    if (isVisible())
        placeAtAnchor();
}

void QRVNUsagePopover::placeAtAnchor()
{
    // An anchor destroyed in the meantime leaves the popover where it is.
    if (!m_anchor)
        return;
    const QPoint topLeft = m_anchor->mapToGlobal(QPoint(0, 0));
    // A meter near the screen's right edge opens it leftward rather than cut off.
    const QPoint position = ScreenFit::popupAt(m_anchor->screen(), topLeft.x(), topLeft.y(),
                                               topLeft.y() + m_anchor->height(), size());
    if (position != pos())
        move(position);
}

#include "moc_QRVNUsagePopoverController.cpp"
