#pragma once
// The project window's right column: the file tree above the media player.
// This build has none yet: it logs that once when made and shows nothing.

#include <QWidget>

class QRVNRightColumn : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNRightColumn(QWidget *parent = nullptr);
    ~QRVNRightColumn() override;
};
