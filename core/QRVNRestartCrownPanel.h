#pragma once
// The panel at the bottom right of a project window that follows a crown restart.
// This build has none yet: it logs that once when made and shows nothing.

#include <QWidget>

class QRVNRestartCrownPanel : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNRestartCrownPanel(QWidget *parent = nullptr);
    ~QRVNRestartCrownPanel() override;
};
