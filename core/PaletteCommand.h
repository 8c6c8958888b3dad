#pragma once
// One entry of the command palette: what it shows, the symbol beside it and what it
// does. The project window builds the list afresh each time the palette opens.

#include <QString>

#include <functional>

struct PaletteCommand
{
    QString title;
    QString subtitle;
    QString category;
    QString icon; // symbol name; not searched
    std::function<void()> action;
};
