// Where an executable's own bytes end. An installer is the bootstrap
// executable with a ZIP payload after it, and nothing in the ELF file says
// how long it is: its headers only say where its parts lie, so the image ends
// after the last of them. tools/make-installer reads this to tell a bare
// bootstrap from an installer, and a payload from the bytes before it.
#pragma once

#include <cstdint>
#include <optional>

/// The ELF header's fields that place the program and section header tables.
struct ElfHeaderTables {
    std::uint64_t program_headers = 0;  ///< e_phoff
    std::uint64_t section_headers = 0;  ///< e_shoff
    std::uint16_t program_header_size = 0;
    std::uint16_t program_header_count = 0;
    std::uint16_t section_header_size = 0;
    std::uint16_t section_header_count = 0;
};

/// Reads the tables' places from the first 64 bytes of an ELF64
/// little-endian file. nullopt for anything else (another class or byte
/// order, or fewer bytes).
std::optional<ElfHeaderTables> parse_elf_header(const unsigned char* bytes, std::uint64_t size);

/// Where the ELF64 little-endian image open at `fd` ends: after the last of
/// its section header table, program header table, the file content of its
/// segments and of its sections (the linker and strip put the section header
/// table last; the others cover a file without one). The end may lie beyond
/// the file's size when the file is cut short; tables that lie beyond it are
/// counted by their recorded place and not read. nullopt when `fd` holds no
/// ELF64 little-endian header or cannot be read.
std::optional<std::uint64_t> elf_image_end(int fd);
