#include "QRVNFileTreeView.h"

#include "Platform/UserHome.h"

#include <QDir>

QRVNFileTreeView::QRVNFileTreeView(QWidget *parent) : QWidget(parent) {}

QString QRVNFileTreeView::abbreviateHome(const QString &path)
{
    const QString home = UserHome::path();
    if (home.isEmpty() || home == QLatin1String("/"))
        return path;
    // Only whole components: /home/me2 is not inside /home/me.
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + QLatin1Char('/')))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}
