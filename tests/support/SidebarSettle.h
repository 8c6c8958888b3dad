#pragma once
// Lets every pending git read of the sidebars finish and its result reach the rows. A
// refresh asked while a read runs makes that read start one more when it ends, so the
// rounds go on while any sidebar still reads.

#include "QRVNSidebar.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QThreadPool>

inline bool anySidebarReading()
{
    for (QWidget *widget : QApplication::allWidgets()) {
        if (const auto *sidebar = qobject_cast<const QRVNSidebar *>(widget); sidebar && sidebar->isRefreshing())
            return true;
    }
    return false;
}

inline void settleSidebars()
{
    const QDeadlineTimer deadline(60000);
    do {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QThreadPool::globalInstance()->waitForDone(20000);
            QCoreApplication::processEvents();
        }
    } while (anySidebarReading() && !deadline.hasExpired());
}
