/*
 * Lays out one meter per agent spec in a row, with the refresh button last. Each meter subscribes
 * to its agent's service, and apply turns a delivery into label, tooltip and bar together. A click
 * toggles a popover that shows the whole list of specs, not just the clicked agent. The status
 * view makes its meters anew when the specs are overridden or the installed agents change, and a
 * meter that goes takes its subscription and its popover along.
 */
#include "QRVNUsageStatusView.h"

#include "Agent/Limits/AgentLimitsService.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "QRVNUsageBar.h"
#include "QRVNUsageFormat.h"
#include "QRVNUsagePopoverController.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTimeZone>
#include <QToolButton>

namespace {
const QString kDash = QStringLiteral("\u2014");
}

QRVNUsageSegmentView::QRVNUsageSegmentView(const QRVNUsageAgentSpec &spec, QWidget *parent)
    : QWidget(parent)
    , m_spec(spec)
{
    setToolTip(spec.title + QStringLiteral(" subscription limits"));
    setMinimumHeight(14);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(qrvnUsageMarkView(spec, 13), 0, Qt::AlignVCenter);
    m_bar = new QRVNUsageBar;
    m_bar->setFixedSize(42, 4);
    // Until the first delivery the meter stands as without data: empty bar, dash and dim text. Bar
    // and label must exist before subscribe, since apply writes to both.
    m_bar->setUsedPercent(0, true);
    row->addWidget(m_bar, 0, Qt::AlignVCenter);
    m_label = new QRVNUsageLabel(kDash, 10, QFont::Normal, Theme::text3());
    row->addWidget(m_label, 1, Qt::AlignVCenter);

    QPointer<QRVNUsageSegmentView> self(this);
    m_subscription = spec.service->subscribe([self](const AgentLimits &limits) {
        if (self)
            self->apply(limits);
    });
}

QRVNUsageSegmentView::~QRVNUsageSegmentView()
{
    if (m_subscription)
        m_spec.service->unsubscribe(*m_subscription);
    // The popover is a top-level window without a parent, so the meter deletes it here; the
    // guarded pointer is null if it has already gone.
    delete m_popover.data();
}

QRVNUsagePopover *QRVNUsageSegmentView::popover() const
{
    return m_popover.data();
}

void QRVNUsageSegmentView::apply(const AgentLimits &limits)
{
    m_limits = limits;
    const QDateTime now = QDateTime::currentDateTime();
    const std::optional<QString> text =
        QRVNUsageFormat::statusText(limits, now, QTimeZone::systemTimeZone(), QLocale());
    m_label->setText(text.value_or(kDash));
    m_label->setColor(text && !limits.stale ? Theme::text2() : Theme::text3());

    std::optional<QString> caption;
    // Empty limits are named first, so they read as missing data even when stale as well.
    if (limits.isEmpty()) {
        caption = QStringLiteral("No usage data yet");
    } else if (limits.stale) {
        const std::optional<LimitsTime> fetched = m_spec.service->lastSuccessfulFetch();
        caption = fetched ? QRVNUsageFormat::formatUpdated(LimitsClock::toDateTime(*fetched), true, now)
                          : QStringLiteral("stale, age unknown");
    }
    QString tooltip = m_spec.title + QStringLiteral(" subscription limits");
    if (caption)
        tooltip += QStringLiteral(" \u2014 ") + *caption;
    setToolTip(tooltip);

    // Model windows never drive the bar.
    const std::optional<LimitWindow> primary = limits.fiveHour ? limits.fiveHour : limits.weekly;
    // With neither window the bar shows 0 as stale; a reported 104 is clamped to 100.
    const double percent = primary ? qBound(0.0, primary->usedPercent, 100.0) : 0;
    m_bar->setUsedPercent(percent, limits.stale || !primary);
}

void QRVNUsageSegmentView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        clicked();
}

void QRVNUsageSegmentView::clicked()
{
    if (m_popover && m_popover->isVisible()) {
        m_popover->close();
        m_popover->deleteLater();
        // Deletion is deferred, so the pointer is cleared by hand and the next click starts with a
        // new popover.
        m_popover.clear();
        return;
    }
    // A popover closed by a click elsewhere may still await its deferred deletion; deleting null
    // does nothing.
    delete m_popover.data();
    m_popover = new QRVNUsagePopover(new QRVNUsagePopoverController(popoverSpecs));
    m_popover->setAttribute(Qt::WA_DeleteOnClose);
    m_popover->showAbove(this);
}

QRVNUsageStatusView::QRVNUsageStatusView(QWidget *parent)
    : QWidget(parent)
{
    // Made before rebuildSegments, which compares against this button and adds it to the row.
    m_refresh = qrvnUsageRefreshButton([this] { refreshClicked(); });
    m_refresh->setObjectName(QStringLiteral("refresh"));
    m_stack = new QHBoxLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->setSpacing(14);
    rebuildSegments();
    // Other status items keep their width first: the labels may shrink to nothing.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(InstalledAgentsCache::didChangeNotification),
                                                    nullptr, this, [this](const Notification &) {
                                                        // An override stands whatever agents are installed.
                                                        if (!m_specsOverride)
                                                            rebuildSegments();
                                                    });
}

QRVNUsageStatusView::~QRVNUsageStatusView()
{
    // The observer's lambda captures this, so it must not outlast the view.
    NotificationCenter::defaultCenter().removeObservers(this);
}

void QRVNUsageStatusView::setSpecsOverride(std::optional<QList<QRVNUsageAgentSpec>> specs)
{
    m_specsOverride = std::move(specs);
    rebuildSegments();
}

QList<QRVNUsageAgentSpec> QRVNUsageStatusView::currentSpecs() const
{
    return m_specsOverride ? *m_specsOverride : QRVNUsageAgentSpec::all();
}

QList<QRVNUsageSegmentView *> QRVNUsageStatusView::meters() const
{
    QList<QRVNUsageSegmentView *> found;
    for (int i = 0; i < m_stack->count(); ++i) {
        if (auto *meter = qobject_cast<QRVNUsageSegmentView *>(m_stack->itemAt(i)->widget()))
            found.append(meter);
    }
    return found;
}

void QRVNUsageStatusView::rebuildSegments()
{
    while (QLayoutItem *item = m_stack->takeAt(0)) {
        // Deleting a meter ends its subscription; the refresh button alone is reused and goes back
        // in at the end.
        if (item->widget() != m_refresh)
            delete item->widget();
        delete item;
    }
    const QList<QRVNUsageAgentSpec> specs = currentSpecs();
    for (const QRVNUsageAgentSpec &spec : specs) {
        auto *meter = new QRVNUsageSegmentView(spec);
        // The click handler reads this later, so the popover follows an override too.
        meter->popoverSpecs = specs;
        m_stack->addWidget(meter);
    }
    m_stack->addWidget(m_refresh);
}

void QRVNUsageStatusView::refreshClicked()
{
    for (const QRVNUsageAgentSpec &spec : currentSpecs())
        spec.service->refreshNow();
}

#include "moc_QRVNUsageStatusView.cpp"
