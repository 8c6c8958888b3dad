#pragma once
// The all-sessions overlay of a project window, made hidden. This build has no session
// cards yet: it logs that once when made and shows nothing.

#include <QWidget>

class QRVNDashboard : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNDashboard(QWidget *parent = nullptr);
    ~QRVNDashboard() override;

    // Rebuilds the cards from the window's session manager each time it is shown.
    void rebuildCards() {}
};
