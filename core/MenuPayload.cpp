/*
 * Hands out an item's path only when its data is exactly a string, and copies to the clipboard on
 * the same condition.
 */
#include "MenuPayload.h"

#include <QClipboard>
#include <QGuiApplication>

namespace MenuPayload {

std::optional<QString> path(const QVariant &value)
{
    // Compares the stored type instead of converting, since toString would also turn a number into
    // text.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

void copyPath(const QVariant &value)
{
    const std::optional<QString> text = path(value);
    if (!text)
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(*text);
}

}
