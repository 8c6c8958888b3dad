#pragma once
// How much memory this process holds on its own: the pages no other process shares
// (clean and dirty) plus what of it sits in swap, as the kernel sums them up in
// /proc/self/smaps_rollup. Shared libraries' shared pages are left out, so the figure
// follows what the application itself grows to.

#include <QByteArray>
#include <QtGlobal>

namespace ProcessMemory {
// Private_Clean + Private_Dirty + Swap of a smaps_rollup text, in bytes; fields that are
// missing or unreadable count 0.
quint64 privateBytes(const QByteArray &smapsRollup);
// The same for the running process; 0 when the file cannot be read.
quint64 footprint();
}
