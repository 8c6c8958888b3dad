#include "CrownChatView.h"

#include "Platform/NotInThisBuild.h"

CrownChatView::CrownChatView(Session *, const QStringList &, QWidget *parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

CrownChatView::~CrownChatView() = default;

CrownChatView *CrownChatView::make(Session *, const QStringList &)
{
    NotInThisBuild::logOnce(QStringLiteral("CrownChatView"));
    return nullptr;
}

#include "moc_CrownChatView.cpp"
