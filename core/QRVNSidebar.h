#pragma once
// The project window's left column: projects, sessions and worktrees of the window.
// This build has none yet: it logs that once when made and shows nothing.

#include <QWidget>

class QRVNSidebar : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNSidebar(QWidget *parent = nullptr);
    ~QRVNSidebar() override;
};
