#include "DiagLogCompaction.h"

#include "Diagnostics/DiagEvent.h"

#include <vector>

DiagCompactionResult DiagLogCompaction::compact(const QList<QByteArray> &lines, qint64 targetBytes)
{
    qint64 total = 0;
    for (const QByteArray &line : lines)
        total += line.size() + 1;
    if (targetBytes >= total)
        return {lines, {}};

    std::vector<DiagLevel> levels;
    levels.reserve(size_t(lines.size()));
    for (const QByteArray &line : lines)
        levels.push_back(DiagEvent::levelOfJsonLine(line).value_or(DiagLevel::info));

    std::vector<bool> dropped(size_t(lines.size()), false);
    DiagCompactionResult result;
    for (DiagLevel level : allDiagLevels) {
        for (qsizetype i = 0; i < lines.size() && total > targetBytes; ++i) {
            if (levels[size_t(i)] != level || dropped[size_t(i)])
                continue;
            dropped[size_t(i)] = true;
            total -= lines.at(i).size() + 1;
            ++result.dropped[level];
        }
    }
    result.kept.reserve(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!dropped[size_t(i)])
            result.kept.append(lines.at(i));
    }
    return result;
}
