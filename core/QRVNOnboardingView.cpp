/*
 * Shows a checklist of the tools the application works with and offers to install the missing
 * ones. present() makes the view visible and takes the focus, then probeAndRender() runs the
 * checks on a pool thread and hands the answer back through MainQueue. That answer replaces
 * m_statuses, from which renderRows() rebuilds the rows and m_checkboxes; the warning and the
 * install button follow from these two. Installing runs a script in a quick workspace tab, whose
 * callback starts another check. Continue hides the view, gives the focus back and calls
 * onDismiss.
 */
#include "QRVNOnboardingView.h"

#include "Agent/Providers/AgentBinaryResolver.h"
#include "Agent/Providers/AgentRegistry.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/MainQueue.h"
#include "QuickWorkspace/QRVNQuickWorkspacePanel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QThreadPool>
#include <QVBoxLayout>

namespace {
// The row's mark: a filled green circle with a tick when the tool is there, an empty
// circle when it is not.
class StatusMark : public QWidget
{
public:
    // The state is fixed for the mark's life: a new check builds new rows, and new marks with
    // them.
    StatusMark(bool installed, QWidget *parent)
        : QWidget(parent)
        , m_installed(installed)
    {
        setFixedSize(18, 18);
        // The mark is only painted, so this name is what a screen reader can tell of it.
        setAccessibleName(installed ? QStringLiteral("installed") : QStringLiteral("missing"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half of the 1.5 pen falls outside the outline, so the inset keeps the ring from being
        // cut off at the widget's edge: in 18 pixels the circle runs from 1.5 to 16.5.
        const QRectF circle = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        if (!m_installed) {
            painter.setPen(QPen(Theme::text3(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(circle);
            return;
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::green());
        painter.drawEllipse(circle);
        QPainterPath tick;
        // These points are absolute positions in the 18 by 18 square, so a change of the fixed
        // size needs new ones.
        tick.moveTo(5.2, 9.3);
        tick.lineTo(7.9, 12.0);
        tick.lineTo(12.9, 6.4);
        // Drawn in the page's background colour, the tick looks cut out of the green disc.
        painter.setPen(QPen(Theme::bg(), 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    }

private:
    bool m_installed;
};

QString levelSuffix(DependencyLevel level)
{
    switch (level) {
    case DependencyLevel::required:
        return QStringLiteral("  · required");
    case DependencyLevel::recommended:
        return QStringLiteral("  · recommended");
    case DependencyLevel::optional:
        return QStringLiteral("  · optional");
    // A meta dependency has no suffix, and renderRows() gives it no row either.
    case DependencyLevel::meta:
        break;
    }
    return QString();
}

QPushButton *button(const QString &title, QWidget *parent)
{
    auto *made = new QPushButton(title, parent);
    made->setFont(WindowText::monospaced(12, QFont::Medium));
    return made;
}
}

// m_rowsStack is built on m_rows, and members are initialised in the order the class declares
// them, so m_rows has to be declared before it.
QRVNOnboardingView::QRVNOnboardingView(QWidget *parent)
    : QWidget(parent)
    , m_rows(new QWidget(this))
    , m_rowsStack(new QVBoxLayout(m_rows))
    , m_warningLabel(WindowText::label(QString(), WindowText::monospaced(11, QFont::Medium), Theme::yellow(), this))
    , m_spinner(new QProgressBar(this))
    , m_installButton(button(QStringLiteral("Install selected"), this))
    , m_recheckButton(button(QStringLiteral("Re-check"), this))
    , m_continueButton(button(QStringLiteral("Continue"), this))
{
    WindowText::setBackground(this, Theme::bg());

    QLabel *title = WindowText::label(QStringLiteral("SET UP QUORVANE"), WindowText::monospaced(16, QFont::Bold),
                                      Theme::text1(), this);
    QLabel *subtitle = WindowText::label(QStringLiteral("Quorvane works with these tools. Install anything that's missing."),
                                         WindowText::monospaced(11), Theme::text3(), this);
    m_rowsStack->setContentsMargins(0, 0, 0, 0);
    m_rowsStack->setSpacing(14);
    m_rowsStack->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_rows->setMaximumWidth(560);

    // An empty range makes the bar a busy indicator, as the check reports no progress.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(120, 6);
    m_spinner->setVisible(false);
    // The rows and the spinner share one place: the spinner stands centred on the rows.
    auto *rowsArea = new QWidget(this);
    auto *overlap = new QGridLayout(rowsArea);
    overlap->setContentsMargins(0, 0, 0, 0);
    overlap->addWidget(m_rows, 0, 0, Qt::AlignHCenter | Qt::AlignTop);
    overlap->addWidget(m_spinner, 0, 0, Qt::AlignCenter);
    // While the rows are hidden the layout counts just the 6 pixel spinner; the minimum keeps the
    // area from shrinking to that.
    rowsArea->setMinimumHeight(24);

    m_warningLabel->setVisible(false);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(m_installButton);
    buttons->addWidget(m_recheckButton);
    buttons->addWidget(m_continueButton);
    // Installing downloads and runs scripts from the network: that takes a click. Return
    // and Escape go on with what is installed, as the default button of a notice would.
    m_continueButton->setDefault(true);
    // A default button answers Return by itself only in a QDialog, and this is a plain widget, so
    // shortcuts press Continue. Their context needs the focus to be on the view or inside it,
    // which present() sees to. Return and the keypad's Enter are separate keys in Qt.
    for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
        auto *shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (m_continueButton->isVisible() && m_continueButton->isEnabled())
                m_continueButton->click();
        });
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 80, 0, 0);
    column->setSpacing(0);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    column->addWidget(subtitle, 0, Qt::AlignHCenter);
    column->addSpacing(32);
    column->addWidget(rowsArea, 0, Qt::AlignHCenter);
    column->addSpacing(20);
    column->addWidget(m_warningLabel, 0, Qt::AlignHCenter);
    column->addSpacing(28);
    column->addLayout(buttons);
    buttons->setAlignment(Qt::AlignHCenter);
    column->addStretch(1);

    connect(m_installButton, &QPushButton::clicked, this, &QRVNOnboardingView::installSelected);
    connect(m_recheckButton, &QPushButton::clicked, this, &QRVNOnboardingView::recheckClicked);
    connect(m_continueButton, &QPushButton::clicked, this, &QRVNOnboardingView::continueClicked);
    // Hidden explicitly, so that showing the parent window does not show the checklist; present()
    // does.
    setVisible(false);
}

QRVNOnboardingView::~QRVNOnboardingView() = default;

QString QRVNOnboardingView::warningText()
{
    return QStringLiteral("⚠ No agent installed — pick Claude Code or Codex to actually run tasks.");
}

void QRVNOnboardingView::present(const QString &continueTitle)
{
    m_continueButton->setText(continueTitle);
    setVisible(true);
    raise();
    // The checklist covers the window but the focus stayed on the views beneath it, so
    // Return, Escape and Tab never reached it: a keyboard alone could not get past it.
    QWidget *focused = QApplication::focusWidget();
    // With no focused widget at all this is also true: nothing is remembered and Continue takes
    // the focus. If the focus is already inside, a second present() keeps the widget remembered
    // before.
    if (!isAncestorOf(focused)) {
        m_focusBefore = focused;
        m_continueButton->setFocus(Qt::OtherFocusReason);
    }
    probeAndRender();
}

void QRVNOnboardingView::probeAndRender()
{
    m_spinner->setVisible(true);
    m_rows->setVisible(false);
    m_recheckButton->setEnabled(false);
    m_installButton->setVisible(false);
    // A count rather than a flag: the disabled Re-check button does not stop an install tab's
    // callback from starting a second check while one runs.
    ++m_pendingChecks;
    // The check asks a login shell per tool (up to 6 s each); the view may be gone when
    // the answer is back, and a closed window is not kept alive for it.
    const QPointer<QRVNOnboardingView> view(this);
    // The worker just carries the guarded pointer along; it is tested and used in the MainQueue
    // block, where the widgets are touched.
    QThreadPool::globalInstance()->start([view] {
        const QList<DependencyStatus> statuses = DependencyChecker::checkAll();
        MainQueue::async([view, statuses] {
            if (!view)
                return;
            --view->m_pendingChecks;
            view->m_statuses = statuses;
            view->renderRows();
            view->m_spinner->setVisible(false);
            view->m_rows->setVisible(true);
            view->m_recheckButton->setEnabled(true);
        });
    });
}

// Rebuilds the list from m_statuses. Ticks the user changed are lost, as makeRow() sets new boxes
// to their defaults.
void QRVNOnboardingView::renderRows()
{
    while (QLayoutItem *item = m_rowsStack->takeAt(0)) {
        if (QWidget *row = item->widget())
            row->deleteLater();
        // takeAt() hands the item over to the caller, and deleting it does not delete the row
        // widget, hence both deletions.
        delete item;
    }
    // The boxes belong to the rows just discarded, so their pointers must go before selectedDeps()
    // reads the list again.
    m_checkboxes.clear();
    for (const DependencyStatus &status : std::as_const(m_statuses)) {
        if (status.dependency.level != DependencyLevel::meta)
            m_rowsStack->addWidget(makeRow(status));
    }
    // Both read m_checkboxes, so they wait until makeRow() has filled it.
    updateWarning();
    updateInstallButton();
}

QWidget *QRVNOnboardingView::makeRow(const DependencyStatus &status)
{
    const Dependency &dependency = status.dependency;
    auto *row = new QWidget(m_rows);
    row->setObjectName(dependency.id);
    row->setFixedWidth(540);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new StatusMark(status.installed, row), 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(WindowText::label(dependency.displayName + levelSuffix(dependency.level),
                                       WindowText::monospaced(13, QFont::Medium), Theme::text1(), row));
    // Git comes from the distribution's packages here, in the panel's terminal like the
    // rest, so its row needs no hint about a separate installer.
    QLabel *detail = WindowText::label(dependency.detail, WindowText::monospaced(10), Theme::text3(), row);
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    line->addStretch();

    QCheckBox *box = nullptr;
    if (!status.installed) {
        box = new QCheckBox(QStringLiteral("install"), row);
        box->setFont(WindowText::monospaced(10));
    }
    // A detail longer than its column wraps; the row is as high as its lines, which a
    // layout of fixed-width rows would not work out by itself.
    const int column = 540 - 18 - 3 * line->spacing() - (box ? box->sizeHint().width() : 0);
    // Wrapping is set before the height is asked for, so that heightForWidth() counts the wrapped
    // lines.
    detail->setWordWrap(true);
    detail->setFixedSize(column, detail->heightForWidth(column));

    if (box) {
        WindowText::setTextColour(box, Theme::text2());
        // Ticked before the signal is connected: otherwise checkboxToggled() would run for a list
        // still being filled.
        box->setChecked(dependency.level == DependencyLevel::required || dependency.level == DependencyLevel::recommended);
        connect(box, &QCheckBox::toggled, this, &QRVNOnboardingView::checkboxToggled);
        line->addWidget(box, 0, Qt::AlignVCenter);
        // Just missing tools are entered here, so selectedDeps() cannot return an installed one.
        m_checkboxes.append({dependency, box});
    }
    return row;
}

QList<Dependency> QRVNOnboardingView::selectedDeps() const
{
    QList<Dependency> selected;
    for (const CheckRow &row : m_checkboxes) {
        if (row.box->isChecked())
            selected.append(row.dependency);
    }
    return selected;
}

// The warning shows when no agent is installed and none is ticked. Ticking a missing agent hides
// it, and unticking it brings it back.
void QRVNOnboardingView::updateWarning()
{
    const QSet<QString> agentIDs = DependencyChecker::agentIDs();
    bool agentSelected = false;
    for (const Dependency &dependency : selectedDeps())
        agentSelected = agentSelected || agentIDs.contains(dependency.id);
    const bool show = !DependencyChecker::hasAtLeastOneAgent(m_statuses) && !agentSelected;
    m_warningLabel->setText(show ? warningText() : QString());
    m_warningLabel->setVisible(show);
}

void QRVNOnboardingView::updateInstallButton()
{
    // With nothing ticked, or nothing missing, there is no button to press.
    m_installButton->setVisible(!selectedDeps().isEmpty());
}

void QRVNOnboardingView::checkboxToggled()
{
    updateWarning();
    updateInstallButton();
}

void QRVNOnboardingView::installSelected()
{
    const QList<Dependency> selected = selectedDeps();
    if (selected.isEmpty())
        return;
    // Without a provider, or when it gives no panel, the click does nothing.
    QRVNQuickWorkspacePanel *panel = quickWorkspaceProvider ? quickWorkspaceProvider() : nullptr;
    if (!panel)
        return;
    // The statuses go along with the selection, including the meta entries that have no row.
    const QString script = DependencyChecker::installScript(DependencyChecker::expandImplied(selected, m_statuses));
    const QPointer<QRVNOnboardingView> view(this);
    // The callback may come after the view is gone, so it holds a guarded pointer.
    panel->addTab(script, [view] {
        if (view)
            view->recheckClicked();
    });
    panel->focusActiveTerminal();
    panel->show();
}

void QRVNOnboardingView::recheckClicked()
{
    // Dropped before the new check starts, so that the check does not meet results cached before
    // an install.
    AgentBinaryResolver::invalidateAllCached();
    probeAndRender();
    InstalledAgentsCache &cache = m_installedAgents ? *m_installedAgents : InstalledAgentsCache::shared();
    // The checklist has its own statuses; this cache serves others, such as the main menu's agent
    // items.
    cache.refresh(AgentRegistry::all());
}

void QRVNOnboardingView::continueClicked()
{
    setVisible(false);
    // Restored after hiding, since Qt moves the focus on when the widget holding it is hidden. A
    // widget that is now hidden or in another window is left alone.
    if (m_focusBefore && m_focusBefore->isVisible() && m_focusBefore->window() == window())
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    m_focusBefore = nullptr;
    // Called last, with the view hidden and the focus settled; nothing of the view is used after
    // it.
    if (onDismiss)
        onDismiss();
}

#include "moc_QRVNOnboardingView.cpp"
