#pragma once
// The usage area of a window's status bar: one compact meter per metered agent (mark,
// five-hour bar, status text, tooltip) and a refresh button. A click on a meter opens
// the usage popover; a second click closes it.

#include "Agent/Limits/AgentLimits.h"
#include "QRVNUsageAgentSpec.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QToolButton;
class QRVNUsageBar;
class QRVNUsageLabel;
class QRVNUsagePopover;

class QRVNUsageSegmentView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNUsageSegmentView(const QRVNUsageAgentSpec &spec, QWidget *parent = nullptr);
    ~QRVNUsageSegmentView() override;

    const QRVNUsageAgentSpec &spec() const { return m_spec; }
    std::optional<QList<QRVNUsageAgentSpec>> popoverSpecs;
    QRVNUsageBar *bar() const { return m_bar; }
    QRVNUsageLabel *label() const { return m_label; }
    QRVNUsagePopover *popover() const;
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void apply(const AgentLimits &limits);

    QRVNUsageAgentSpec m_spec;
    QRVNUsageBar *m_bar = nullptr;
    QRVNUsageLabel *m_label = nullptr;
    std::optional<AgentLimits> m_limits;
    std::optional<QUuid> m_subscription;
    QPointer<QRVNUsagePopover> m_popover;
};

class QRVNUsageStatusView : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNUsageStatusView(QWidget *parent = nullptr);
    ~QRVNUsageStatusView() override;

    // Present: meter these specs (even none) instead of the local agents; rebuilds at once.
    void setSpecsOverride(std::optional<QList<QRVNUsageAgentSpec>> specs);
    QList<QRVNUsageSegmentView *> meters() const;
    QToolButton *refreshButton() const { return m_refresh; }
    void rebuildSegments();
    void refreshClicked();

private:
    QList<QRVNUsageAgentSpec> currentSpecs() const;

    QHBoxLayout *m_stack = nullptr;
    QToolButton *m_refresh = nullptr;
    std::optional<QList<QRVNUsageAgentSpec>> m_specsOverride;
};
