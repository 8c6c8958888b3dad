#pragma once
// The project window's right column: the file tree in an inset pane on top, then a
// separator and the media player. It only makes and arranges the two: the player owns
// its height and the tree's pane takes what is left.

#include <QWidget>

class QRVNFileTreeView;
class QRVNYouTubePlayer;

class QRVNRightColumn : public QWidget
{
    Q_OBJECT
public:
    explicit QRVNRightColumn(QWidget *parent = nullptr);
    ~QRVNRightColumn() override;

    QRVNFileTreeView *fileTree() const { return m_fileTree; }
    QRVNYouTubePlayer *player() const { return m_player; }

private:
    // A plain container holding `view` 36 below its top, 12 from each side and 8 above
    // its bottom.
    static QWidget *insetPane(QWidget *view);

    QRVNFileTreeView *m_fileTree;
    QRVNYouTubePlayer *m_player;
};
