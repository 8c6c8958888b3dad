#pragma once
// What a crash report needs to know of an ELF object (an executable or a shared
// library) on disk or loaded in this process: its GNU build id, which tells one build
// from another, and the link-time address of a byte of its file, which is what its
// symbol table and line tables speak of.

#include <QByteArray>
#include <QString>

#include <optional>

namespace ElfImage {
// The build id of the executable this process runs, as lower-case hex; empty when it
// carries none.
QByteArray runningBuildId();
// The build id of the ELF file at `path`, as lower-case hex; empty when it carries none
// or is no 64-bit ELF file that can be read.
QByteArray buildId(const QString &path);
// The link-time address at which the byte `fileOffset` of the loaded file sits: the
// loadable segment holding that byte decides. None when no segment holds it.
std::optional<quint64> addressOfFileOffset(const QString &path, quint64 fileOffset);
}
