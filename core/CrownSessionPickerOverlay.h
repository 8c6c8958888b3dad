#pragma once
// The "Crown a Session" overlay that lists a project's past crown conversations over the
// whole window, made hidden. This build keeps no crown history: it logs that once when
// made and shows nothing.

#include "CrownSessionFlow.h"

#include <QWidget>

#include <functional>
#include <optional>

class CrownSessionPickerOverlay : public QWidget
{
    Q_OBJECT
public:
    explicit CrownSessionPickerOverlay(QWidget *parent = nullptr);
    ~CrownSessionPickerOverlay() override;

    QList<CrownSessionEntry> entries;
    std::function<void(std::optional<CrownSessionPickerChoice>)> completion;
    void render() {}
};
