#pragma once
// The menu of a repository's local branches that checks out the one picked. The current
// branch is ticked; the branches the product makes for workers are set apart in a faint
// title. git runs on the thread pool; the menu opens once both reads have answered.

#include <QPoint>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QObject;
class QWidget;

namespace BranchSwitcher {

struct Listing
{
    QStringList branches; // local branches, in git's order
    std::optional<QString> current; // none on a detached HEAD
};

// Both git reads; any thread.
Listing read(const QString &dir);
// Branches of workers and of agent tools, drawn faint with a "worktree" suffix.
bool isServiceBranch(const QString &branch);
// One item per branch; its data is the branch name.
QMenu *buildMenu(const Listing &listing, QWidget *parent);

// Reads the branches off the main thread, then pops the menu up under `anchor` and checks
// out the branch picked. `done` runs (while `context` lives) once the menu has closed or
// when no menu was shown.
void showMenu(const QString &dir, QWidget *anchor, QObject *context, std::function<void()> done);
// Checks the branch out off the main thread; a refusal shows "Couldn't switch branch",
// a success posts the session notifications so every branch view redraws.
void select(const QString &dir, const QString &branch, QObject *context);

// How the menu is popped up: the chosen action or none. Tests replace it (none: exec).
using Popup = std::function<QAction *(QMenu *menu, const QPoint &global)>;
void setPopupForTesting(Popup popup);

}
