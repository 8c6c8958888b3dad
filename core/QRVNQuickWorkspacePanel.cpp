/*
 * Makes a widget that logs its absence and hides explicitly, so that showing the parent does not
 * reveal it.
 */
#include "QRVNQuickWorkspacePanel.h"

#include "Platform/NotInThisBuild.h"

QRVNQuickWorkspacePanel::QRVNQuickWorkspacePanel(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("QRVNQuickWorkspacePanel"));
    setVisible(false);
}

QRVNQuickWorkspacePanel::~QRVNQuickWorkspacePanel() = default;

#include "moc_QRVNQuickWorkspacePanel.cpp"
