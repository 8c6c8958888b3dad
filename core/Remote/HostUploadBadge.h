#pragma once
// The small label over a mirrored terminal that shows an upload's progress or failure.

#include <QLabel>

class HostUploadBadge : public QLabel
{
    Q_OBJECT
public:
    explicit HostUploadBadge(QWidget *parent = nullptr);

protected:
    // Nothing shows while there is no upload to tell about.
    void paintEvent(QPaintEvent *event) override;
};
