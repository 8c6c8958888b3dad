#include "SystemBeep.h"

#include <QApplication>

namespace {
std::function<void()> &hook()
{
    static std::function<void()> instead;
    return instead;
}
}

void SystemBeep::play()
{
    if (hook())
        hook()();
    else
        QApplication::beep();
}

void SystemBeep::setForTesting(std::function<void()> instead)
{
    hook() = std::move(instead);
}
