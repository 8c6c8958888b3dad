/*
 * Stacks the tree's pane, a rule and the player in one gapless vertical layout; both views start
 * without a parent and are adopted as the constructor arranges them.
 */
#include "QRVNRightColumn.h"

#include "Player/QRVNYouTubePlayer.h"
#include "QRVNFileTreeView.h"
#include "QRVNSeparator.h"
#include "Theme.h"
#include "WindowText.h"

#include <QVBoxLayout>

QRVNRightColumn::QRVNRightColumn(QWidget *parent)
    : QWidget(parent)
    , m_fileTree(new QRVNFileTreeView)
    , m_player(new QRVNYouTubePlayer)
{
    WindowText::setBackground(this, Theme::surface1());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget *pane = insetPane(m_fileTree);
    pane->setParent(this);
    // Stretch 1 against the others' 0 sends spare height to this pane.
    column->addWidget(pane, 1);
    column->addWidget(qrvnSeparator(this));
    m_player->setParent(this);
    column->addWidget(m_player);
}

QRVNRightColumn::~QRVNRightColumn() = default;

QWidget *QRVNRightColumn::insetPane(QWidget *view)
{
    // Has no parent yet, so the caller must adopt it.
    auto *pane = new QWidget;
    pane->setObjectName(QStringLiteral("fileTreePane"));
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(12, 36, 12, 8);
    layout->setSpacing(0);
    view->setParent(pane);
    layout->addWidget(view);
    return pane;
}

#include "moc_QRVNRightColumn.cpp"
