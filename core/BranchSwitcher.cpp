#include "BranchSwitcher.h"

#include "MenuActionRow.h"
#include "Platform/DialogPresenter.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Session.h"
#include "SessionManager.h"
#include "Theme.h"
#include "WindowText.h"
#include "WorktreeManager.h"

#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QWidgetAction>

namespace {
BranchSwitcher::Popup &popupHook()
{
    static BranchSwitcher::Popup hook;
    return hook;
}

// A service branch's title: the name, then a small faint "   worktree". A widget action's
// widget takes the clicks itself, so it triggers its action and closes the menu. It is lit
// as the menu's active item: lit while under the mouse, it stayed lit as the arrow keys
// went on to another branch, which Return then checked out, and a row the keys reached
// was never lit.
class ServiceTitle : public MenuActionRow
{
public:
    ServiceTitle(const QString &branch, bool current, QWidgetAction *action, QMenu *menu)
        : MenuActionRow(action, menu)
        , m_branch(branch)
        , m_current(current)
    {
        const QFontMetrics name(WindowText::monospaced(13));
        const QFontMetrics suffix(WindowText::monospaced(10));
        setMinimumSize(kInset + name.horizontalAdvance(m_branch) + suffix.horizontalAdvance(kSuffix) + 12,
                       name.height() + 6);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (isLit())
            painter.fillRect(rect(), palette().highlight());
        const QFont nameFont = WindowText::monospaced(13);
        const QFont suffixFont = WindowText::monospaced(10);
        const int baseline = (height() + QFontMetrics(nameFont).ascent() - QFontMetrics(nameFont).descent()) / 2;
        // The faint caption colour of the dark theme vanishes on a light menu: the menu's
        // own text colour, faded the same way, stays legible on either.
        QColor faint = palette().color(QPalette::Text);
        faint.setAlphaF(Theme::text3().alphaF());
        painter.setFont(nameFont);
        painter.setPen(faint);
        if (m_current)
            painter.drawText(6, baseline, QStringLiteral("✓"));
        painter.drawText(kInset, baseline, m_branch);
        const int after = kInset + QFontMetrics(nameFont).horizontalAdvance(m_branch);
        faint.setAlphaF(faint.alphaF() * 0.5);
        painter.setFont(suffixFont);
        painter.setPen(faint);
        painter.drawText(after, baseline, kSuffix);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (!rect().contains(event->position().toPoint()))
            return;
        if (m_action)
            m_action->trigger();
        if (m_menu)
            m_menu->close();
    }

private:
    static constexpr int kInset = 24;
    inline static const QString kSuffix = QStringLiteral("   worktree");
    QString m_branch;
    bool m_current;
};
}

namespace BranchSwitcher {

Listing read(const QString &dir)
{
    Listing listing;
    listing.branches = WorktreeManager::shared().branches(dir);
    if (!listing.branches.isEmpty())
        listing.current = WorktreeManager::shared().detectDefaultBranch(dir);
    return listing;
}

bool isServiceBranch(const QString &branch)
{
    return branch.startsWith(QLatin1String("quorvane/")) || branch.startsWith(QLatin1String("worktree-agent"));
}

QMenu *buildMenu(const Listing &listing, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    WindowText::scrollWhenTall(menu);
    for (const QString &branch : listing.branches) {
        const bool current = listing.current == branch;
        // "&" is allowed in a branch name; in an item's text it marks a shortcut letter.
        const QString text = QString(branch).replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction *item = nullptr;
        if (isServiceBranch(branch)) {
            auto *action = new QWidgetAction(menu);
            action->setText(text);
            action->setDefaultWidget(new ServiceTitle(branch, current, action, menu));
            item = action;
        } else {
            item = new QAction(text, menu);
        }
        item->setCheckable(true);
        item->setChecked(current);
        item->setData(branch);
        menu->addAction(item);
    }
    return menu;
}

void showMenu(const QString &dir, QWidget *anchor, QObject *context, std::function<void()> done)
{
    QPointer<QWidget> weakAnchor(anchor);
    QPointer<QObject> weakContext(context);
    QThreadPool::globalInstance()->start([dir, weakAnchor, weakContext, done = std::move(done)] {
        const Listing listing = read(dir);
        MainQueue::async([dir, listing, weakAnchor, weakContext, done] {
            if (!weakContext)
                return;
            if (listing.branches.isEmpty() || !weakAnchor) {
                if (done)
                    done();
                return;
            }
            std::unique_ptr<QMenu> menu(buildMenu(listing, weakAnchor));
            QString chosen;
            for (QAction *item : menu->actions())
                QObject::connect(item, &QAction::triggered, menu.get(), [&chosen, item] { chosen = item->data().toString(); });
            const QPoint at = weakAnchor->mapToGlobal(QPoint(0, weakAnchor->height() + 2));
            QAction *picked = popupHook() ? popupHook()(menu.get(), at) : menu->exec(at);
            if (picked && chosen.isEmpty())
                chosen = picked->data().toString();
            menu.reset();
            if (weakContext && !chosen.isEmpty())
                select(dir, chosen, weakContext);
            if (weakContext && done)
                done();
        });
    });
}

void select(const QString &dir, const QString &branch, QObject *context)
{
    QPointer<QObject> weakContext(context);
    QThreadPool::globalInstance()->start([dir, branch, weakContext] {
        const std::optional<QString> error = WorktreeManager::shared().checkout(branch, dir);
        MainQueue::async([error, weakContext] {
            if (!weakContext)
                return;
            if (error) {
                DialogPresenter::Alert alert;
                alert.message = QStringLiteral("Couldn't switch branch");
                alert.informativeText = *error;
                alert.buttons = {QStringLiteral("OK")};
                auto *widget = qobject_cast<QWidget *>(weakContext.data());
                DialogPresenter::shared().runAlert(alert, widget ? widget->window() : nullptr);
                return;
            }
            SessionManager *manager = SessionManager::current();
            NotificationCenter::defaultCenter().post(Session::sessionsDidChange, manager);
            NotificationCenter::defaultCenter().post(Session::activeSessionDidChange, manager);
        });
    });
}

void setPopupForTesting(Popup popup)
{
    popupHook() = std::move(popup);
}

}
