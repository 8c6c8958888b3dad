#pragma once
// The project's file tree in the right column. This build has no tree yet: the view is
// an empty panel; the path helper the windows use is real.

#include <QWidget>

class QRVNFileTreeView : public QWidget
{
public:
    explicit QRVNFileTreeView(QWidget *parent = nullptr);
    // The path with a leading home folder written as "~".
    static QString abbreviateHome(const QString &path);
};
