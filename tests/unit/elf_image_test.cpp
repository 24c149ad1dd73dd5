/*
 * Checks where elf_image_end places the end of an ELF image, using the running test binary and
 * small headers built by hand. put and elf_header produce the bytes, write_file stores them, and
 * end_of_file opens the result and asks for the end. The made-up files hold just the fields a case
 * needs, so their recorded end can differ from their real size.
 */
#include "payload/elf_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host/file.h"
#include "test_support.h"

namespace {

// Writes the low byte first: 4096 (0x1000) with size 8 becomes 00 10 followed by six zeros. It
// overwrites in place and never grows the string, so at + size must not exceed its length.
void put(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    }
}

/// An ELF64 little-endian header placing `program_count` 56-byte program
/// headers at `program_at` and `section_count` 64-byte section headers at
/// `section_at`, padded with zeros to `size` bytes.
std::string elf_header(std::uint64_t program_at, std::uint16_t program_count,
                       std::uint64_t section_at, std::uint16_t section_count, std::size_t size) {
    // size must be at least 62, since the last field written takes up bytes 0x3c and 0x3d.
    std::string bytes(size, '\0');
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape. Byte 4 is 2 for 64-bit and byte 5 is 1 for little-endian.
    bytes.replace(0, 6,
                  "\x7f"
                  "ELF\x02\x01",
                  6);
    put(bytes, 0x20, program_at, 8);
    put(bytes, 0x28, section_at, 8);
    put(bytes, 0x36, 56, 2);
    put(bytes, 0x38, program_count, 2);
    put(bytes, 0x3a, 64, 2);
    put(bytes, 0x3c, section_count, 2);
    return bytes;
}

std::optional<std::uint64_t> end_of_file(const std::string& path) {
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that can't be opened gives nullopt too, the same answer as a file without an image.
    return file ? elf_image_end(file.get()) : std::nullopt;
}

std::uint64_t size_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

TEST(ElfImage, AnExecutableEndsWhereItsFileEnds) {
    // The linker puts the section header table last, and nothing follows.
    const std::string self = "/proc/self/exe";
    EXPECT_EQ(end_of_file(self), size_of(self));
}

TEST(ElfImage, BytesAppendedToAnExecutableAreNotPartOfIt) {
    TempDir dir;
    const std::string image = read_file("/proc/self/exe");
    ASSERT_FALSE(image.empty());
    write_file(dir / "installer", image + "PK\x03\x04 and a payload");
    EXPECT_EQ(end_of_file(dir / "installer"), image.size());
}

TEST(ElfImage, ACutFileEndsWhereItsHeaderSaysItShould) {
    // Section headers recorded at 4096, three of them: the image is 4288
    // bytes long however much of it is there.
    TempDir dir;
    write_file(dir / "cut", elf_header(0, 0, 4096, 3, 200));
    EXPECT_EQ(end_of_file(dir / "cut"), 4096u + 3 * 64);
}

TEST(ElfImage, WithoutSectionHeadersTheLastSegmentEndsTheImage) {
    TempDir dir;
    // The one program header directly follows the 64-byte ELF header. Its segment covers bytes 0
    // to 900 of a file of 1007, so the expected 900 can't be mistaken for the padded size of 1000
    // or the file size.
    std::string bytes = elf_header(64, 1, 0, 0, 1000);
    put(bytes, 64 + 0x08, 0, 8);    // p_offset
    put(bytes, 64 + 0x20, 900, 8);  // p_filesz
    write_file(dir / "segments", bytes + "payload");
    EXPECT_EQ(end_of_file(dir / "segments"), 900u);
}

TEST(ElfImage, AnythingButAnElf64LittleEndianFileHasNoImage) {
    TempDir dir;
    std::string elf32 = elf_header(0, 0, 100, 1, 200);
    // Only the class byte changes, to 32-bit, so nothing else can cause the refusal. The same goes
    // for the byte order in big_endian.
    elf32[4] = 1;
    std::string big_endian = elf_header(0, 0, 100, 1, 200);
    big_endian[5] = 2;
    for (const auto& [name, content] :
         {std::pair<std::string, std::string>{"text", "#!/bin/sh\necho hello\n"},
          {"empty", ""},
          {"short",
           "\x7f"
           "ELF\x02\x01"},
          {"elf32", elf32},
          {"big-endian", big_endian}}) {
        write_file(dir / name, content);
        EXPECT_EQ(end_of_file(dir / name), std::nullopt) << name;
    }
}

}  // namespace
