/*
 * Finds build ids and link-time addresses by walking ELF program headers. For a file, Headers
 * loads the table and buildId or addressOfFileOffset goes through its segments; for the running
 * process, dl_iterate_phdr passes findRunning the headers already in memory. Both build id routes
 * end in buildIdInNotes.
 */
#include "Platform/ElfImage.h"

#include <QFile>

#include <cstring>
#include <elf.h>
#include <link.h>

namespace {
// The headers of a file, read once; none for anything but a 64-bit ELF file of this
// machine's byte order.
struct Headers
{
    QFile file;
    Elf64_Ehdr header{};
    QByteArray programHeaders;

    explicit Headers(const QString &path)
        : file(path)
    {
    }
    // Must return true before programHeader is used, which does not check its index.
    bool read()
    {
        if (!file.open(QIODevice::ReadOnly) || file.read(reinterpret_cast<char *>(&header), sizeof header) != sizeof header)
            return false;
        // The entry size must match because programHeader steps by sizeof(Elf64_Phdr). The cap on
        // the count keeps the table read below at 4096 * 56 = 229376 bytes.
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
            header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 4096)
            return false;
        const qint64 size = qint64(header.e_phnum) * qint64(sizeof(Elf64_Phdr));
        if (!file.seek(qint64(header.e_phoff)))
            return false;
        programHeaders = file.read(size);
        return programHeaders.size() == size;
    }
    Elf64_Phdr programHeader(int i) const
    {
        // Copied out, as a byte array promises no alignment for the struct.
        Elf64_Phdr entry{};
        std::memcpy(&entry, programHeaders.constData() + qsizetype(i) * qsizetype(sizeof entry), sizeof entry);
        return entry;
    }
};

// The build id among the notes of one note segment's bytes.
QByteArray buildIdInNotes(const char *notes, size_t size)
{
    size_t at = 0;
    // Name and descriptor are padded to 4 bytes: 5 becomes 8, 4 stays 4. A note at 0 with a 4-byte
    // name and a 20-byte id has its name at 12, its id at 16 and the next note at 36.
    const auto aligned = [](size_t n) { return (n + 3) & ~size_t(3); };
    while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr note{};
        std::memcpy(&note, notes + at, sizeof note);
        const size_t name = at + sizeof note;
        const size_t desc = name + aligned(note.n_namesz);
        const size_t next = desc + aligned(note.n_descsz);
        // A note that runs past the end stops the walk before its bytes are touched.
        if (next > size || next <= at)
            break;
        // The name's length of 4 counts its closing zero.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0)
            return QByteArray(notes + desc, qsizetype(note.n_descsz)).toHex();
        at = next;
    }
    return {};
}

int findRunning(struct dl_phdr_info *info, size_t, void *data)
{
    // The first object listed is the executable itself.
    auto *out = static_cast<QByteArray *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        // Header addresses are link-time ones; adding dlpi_addr gives where the notes sit in
        // memory.
        if (segment.p_type != PT_NOTE)
            continue;
        *out = buildIdInNotes(reinterpret_cast<const char *>(info->dlpi_addr + segment.p_vaddr), segment.p_memsz);
        if (!out->isEmpty())
            break;
    }
    // Non-zero ends the iteration, so later libraries cannot overwrite the result.
    return 1;
}
}

namespace ElfImage {

QByteArray runningBuildId()
{
    QByteArray id;
    dl_iterate_phdr(findRunning, &id);
    return id;
}

QByteArray buildId(const QString &path)
{
    Headers elf(path);
    if (!elf.read())
        return {};
    for (int i = 0; i < elf.header.e_phnum; ++i) {
        const Elf64_Phdr segment = elf.programHeader(i);
        // A note segment over 1 MiB or out of reach is passed over, and the next one still gets
        // its turn.
        if (segment.p_type != PT_NOTE || segment.p_filesz > 1 << 20 || !elf.file.seek(qint64(segment.p_offset)))
            continue;
        const QByteArray notes = elf.file.read(qint64(segment.p_filesz));
        const QByteArray id = buildIdInNotes(notes.constData(), size_t(notes.size()));
        if (!id.isEmpty())
            return id;
    }
    return {};
}

std::optional<quint64> addressOfFileOffset(const QString &path, quint64 fileOffset)
{
    Headers elf(path);
    if (!elf.read())
        return std::nullopt;
    for (int i = 0; i < elf.header.e_phnum; ++i) {
        const Elf64_Phdr segment = elf.programHeader(i);
        // Subtracting first avoids an overflow in p_offset + p_filesz. With p_offset 0x1000,
        // p_filesz 0x500 and p_vaddr 0x2000, offset 0x1234 gives 0x2234.
        if (segment.p_type == PT_LOAD && fileOffset >= segment.p_offset && fileOffset - segment.p_offset < segment.p_filesz)
            return segment.p_vaddr + (fileOffset - segment.p_offset);
    }
    return std::nullopt;
}
}
