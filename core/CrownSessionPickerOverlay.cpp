#include "CrownSessionPickerOverlay.h"

#include "Platform/NotInThisBuild.h"

CrownSessionPickerOverlay::CrownSessionPickerOverlay(QWidget *parent)
    : QWidget(parent)
{
    NotInThisBuild::logOnce(QStringLiteral("CrownSessionPickerOverlay"));
    setVisible(false);
}

CrownSessionPickerOverlay::~CrownSessionPickerOverlay() = default;

#include "moc_CrownSessionPickerOverlay.cpp"
