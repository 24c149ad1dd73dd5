// The ZIP file format's records, as the PKWARE application note (APPNOTE.TXT,
// sections 4.3 and 4.4) lays them out: their signatures, their fixed sizes and
// the little-endian fields they are made of. Every reader and writer of ZIP
// records in this tree takes them from here.
#pragma once

#include <cstdint>

namespace zip {

// Record signatures.
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

// Fixed sizes of the records, before their variable parts.
constexpr std::uint64_t local_size = 30;
constexpr std::uint64_t central_size = 46;
constexpr std::uint64_t end_size = 22;
constexpr std::uint64_t zip64_locator_size = 20;
/// Without extensible data; the record's own size field counts from byte 12.
constexpr std::uint64_t zip64_end_size = 56;
/// The longest archive comment: the end record's comment length is 16 bits.
constexpr std::uint64_t comment_limit = 0xffff;

/// The extra field that holds a member's 64-bit sizes and offset.
constexpr std::uint16_t zip64_extra_id = 0x0001;
/// A 32-bit (or 16-bit) field that says its value is in ZIP64 records.
constexpr std::uint32_t max32 = 0xffffffff;
constexpr std::uint16_t max16 = 0xffff;
/// "Version needed to extract" for a member with ZIP64 fields (4.5).
constexpr std::uint16_t zip64_version = 45;
/// The "version made by" upper byte of a member whose external attributes
/// hold a Unix mode in their upper 16 bits.
constexpr unsigned made_on_unix = 3;

/// Little-endian fields.
inline std::uint16_t get16(const unsigned char* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline std::uint32_t get32(const unsigned char* at) {
    return static_cast<std::uint32_t>(get16(at)) | static_cast<std::uint32_t>(get16(at + 2)) << 16;
}
inline std::uint64_t get64(const unsigned char* at) {
    return static_cast<std::uint64_t>(get32(at)) | static_cast<std::uint64_t>(get32(at + 4)) << 32;
}
/// A field of `bytes` bytes (1 to 8).
inline std::uint64_t get(const unsigned char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes; i-- > 0;) {
        value = value << 8 | at[i];
    }
    return value;
}

}  // namespace zip
