// Checks read_zip_directory() against a reference model: the input is the
// whole file (put in a memory file, so the reader gets a real descriptor), and
// the model reads the same bytes from memory, plainly: every position tried
// for the end record, every value fetched through one bounds-checked accessor,
// arithmetic in 128 bits so that nothing can wrap. Reader and model must agree
// on the verdict and, for a complete file, on everything read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/zip_directory.h"

namespace {

// A GCC and Clang extension: wide enough that no sum of 64-bit values wraps.
__extension__ typedef unsigned __int128 Big;

/// The file as the model sees it: any read outside it makes `bad` true and
/// gives 0, so one check after a group of reads tells whether they all fit.
struct Bytes {
    const uint8_t* data;
    size_t size;
    // Once set it stays set: a later read that fits does not clear it.
    bool bad = false;

    // Reads `width` bytes as a little-endian number: the bytes 50 4b 05 06 give 0x06054b50. `at`
    // is a Big, so the bounds check cannot wrap even for a position taken from a damaged file.
    uint64_t get(Big at, int width) {
        if (at + width > size) {
            bad = true;
            return 0;
        }
        uint64_t value = 0;
        // Starts at the highest byte, the last one in the file, so that each shift makes room for
        // the next lower byte.
        for (int i = width - 1; i >= 0; --i) {
            value = value << 8 | data[static_cast<size_t>(at) + i];
        }
        return value;
    }
};

// What the model expects of the reader. Fields other than `verdict` mean something only when it is
// `complete`, because every other ending goes through verdict_only().
struct Model {
    ZipVerdict verdict = ZipVerdict::complete;
    std::vector<ZipMemberEntry> members;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t prefix = 0;
    uint64_t directory_position = 0;
    bool zip64 = false;
};

// Starts from a fresh Model, so members, totals and the ZIP64 flag gathered before the fault are
// dropped.
Model verdict_only(ZipVerdict verdict) {
    Model model;
    model.verdict = verdict;
    return model;
}

// Works backwards from the end of the file: end record, then the ZIP64 record if there is a
// locator, then the directory's position, then its entries one by one. The first check that fails
// decides the verdict, so the order of the checks matters wherever `cut` and `malformed` could
// both apply.
Model model_of(const uint8_t* data, size_t size) {
    Bytes file{data, size};
    // The end record whose comment ends the file: the last such position.
    bool found = false;
    Big end = 0;
    // A file shorter than 22 bytes never enters the loop and ends as `no_end_record`.
    for (Big at = 0; at + 22 <= size; ++at) {
        // For a file of 70000 bytes, positions up to 4442 are skipped and 4443 is the first one
        // tried (4443 + 22 + 65535 = 70000).
        if (at + 22 + 65535 < size) {
            continue;  // further back than any comment reaches
        }
        // The comment must reach exactly to the end of the file. A later match overwrites an
        // earlier one, so a signature inside other data loses to the last record that fits.
        if (file.get(at, 4) == 0x06054b50 && at + 22 + file.get(at + 20, 2) == size) {
            end = at;
            found = true;
        }
    }
    if (!found) {
        return verdict_only(ZipVerdict::no_end_record);
    }
    Big disk = file.get(end + 4, 2);
    Big directory_disk = file.get(end + 6, 2);
    Big on_disk = file.get(end + 8, 2);
    Big entries = file.get(end + 10, 2);
    Big directory_size = file.get(end + 12, 4);
    Big directory_offset = file.get(end + 16, 4);
    Big directory_end = end;
    Model model;
    // The locator is 20 bytes long and lies directly before the end record. The test of `end`
    // comes first because the subtraction is unsigned and would wrap.
    if (end >= 20 && file.get(end - 20, 4) == 0x07064b50) {
        model.zip64 = true;
        const Big locator = end - 20;
        if (file.get(locator + 4, 4) != 0 || file.get(locator + 16, 4) > 1) {
            return verdict_only(ZipVerdict::malformed);
        }
        const Big recorded = file.get(locator + 8, 8);
        Big record = 0;
        // A reader of its own, so that trying this position cannot mark `file` as bad.
        Bytes probe{data, size};
        // A record of the minimum size (12 + 44 = 56 bytes) directly before the locator is
        // preferred to the recorded position, which is off when bytes were put in front of the
        // archive.
        if (locator >= 56 && probe.get(locator - 56, 4) == 0x06064b50 &&
            probe.get(locator - 52, 8) == 44 && !probe.bad) {
            record = locator - 56;
        } else if (recorded + 56 <= locator && file.get(recorded, 4) == 0x06064b50 &&
                   recorded + 12 + file.get(recorded + 4, 8) == locator) {
            // The recorded position serves for a longer record too, provided that it ends exactly
            // where the locator begins.
            record = recorded;
        } else {
            return verdict_only(ZipVerdict::malformed);
        }
        // From here the ZIP64 values replace all the short ones, including those that were not at
        // their maximum.
        disk = file.get(record + 16, 4);
        directory_disk = file.get(record + 20, 4);
        on_disk = file.get(record + 24, 8);
        entries = file.get(record + 32, 8);
        directory_size = file.get(record + 40, 8);
        directory_offset = file.get(record + 48, 8);
        // The directory must now end where the ZIP64 record starts, not at the end record.
        directory_end = record;
    } else if (entries == 0xffff || on_disk == 0xffff || directory_size == 0xffffffff ||
               directory_offset == 0xffffffff) {
        // A field at its maximum refers to a ZIP64 record, and without a locator there is none.
        return verdict_only(ZipVerdict::malformed);
    }
    if (disk != 0 || directory_disk != 0 || on_disk != entries) {
        return verdict_only(ZipVerdict::malformed);
    }
    // Keeps the unsigned subtraction below from wrapping.
    if (directory_size > directory_end) {
        return verdict_only(ZipVerdict::malformed);
    }
    // The position comes from the directory's end and size, not from the stored offset. With an
    // end of 1000, a size of 100 and a stored offset of 800, the directory is at 900 and the
    // prefix is 100 bytes; a stored offset of 950 would mean that bytes are missing, hence `cut`.
    const Big directory = directory_end - directory_size;
    if (directory_offset > directory) {
        return verdict_only(ZipVerdict::cut);
    }
    const Big prefix = directory - directory_offset;
    // An entry takes at least 46 bytes, so 3 entries cannot fit in 100 (138 > 100). This bounds
    // the loop below before it starts.
    if (directory_size > zip_directory_limit || entries * 46 > directory_size) {
        return verdict_only(ZipVerdict::malformed);
    }
    Big at = directory;
    for (Big index = 0; index < entries; ++index) {
        // Everything of the entry must lie inside the directory.
        Bytes inside{data, static_cast<size_t>(directory_end)};
        if (inside.get(at, 4) != 0x02014b50 || inside.bad) {
            return verdict_only(ZipVerdict::malformed);
        }
        const Big name_length = inside.get(at + 28, 2);
        const Big extra_length = inside.get(at + 30, 2);
        const Big comment_length = inside.get(at + 32, 2);
        const Big name = at + 46;
        const Big extra = name + name_length;
        const Big next = extra + extra_length + comment_length;
        // Also covers the three length reads above, which may have run past the directory's end.
        if (next > directory_end || inside.bad) {
            return verdict_only(ZipVerdict::malformed);
        }
        ZipMemberEntry member;
        member.name.assign(reinterpret_cast<const char*>(data) + static_cast<size_t>(name),
                           static_cast<size_t>(name_length));
        member.made_by = static_cast<unsigned>(inside.get(at + 5, 1));
        member.external_attributes = static_cast<uint32_t>(inside.get(at + 38, 4));
        Big compressed = inside.get(at + 20, 4);
        Big uncompressed = inside.get(at + 24, 4);
        Big member_disk = inside.get(at + 34, 2);
        Big offset = inside.get(at + 42, 4);
        // The first ZIP64 block of the extra field that lies wholly in it.
        const bool need_any = uncompressed == 0xffffffff || compressed == 0xffffffff ||
                              offset == 0xffffffff || member_disk == 0xffff;
        bool have_block = false;
        Big block = 0;
        Big block_length = 0;
        // Each step moves on by at least 4 bytes, so the loop ends even when blocks are empty.
        for (Big e = extra; e + 4 <= extra + extra_length;) {
            const Big id = inside.get(e, 2);
            const Big length = inside.get(e + 2, 2);
            if (e + 4 + length > extra + extra_length) {
                break;
            }
            if (id == 1) {
                have_block = true;
                block = e + 4;
                block_length = length;
                break;
            }
            e += 4 + length;
        }
        if (need_any && !have_block) {
            return verdict_only(ZipVerdict::malformed);
        }
        if (have_block) {
            Big used = 0;
            // The block holds only the values whose short field is at its maximum, in this order.
            // If just the compressed size and the offset are, they lie at bytes 0 and 8 and the
            // block needs 16 bytes.
            for (Big* field : {&uncompressed, &compressed, &offset}) {
                if (*field == 0xffffffff) {
                    if (used + 8 > block_length) {
                        return verdict_only(ZipVerdict::malformed);
                    }
                    *field = inside.get(block + used, 8);
                    used += 8;
                }
            }
            if (member_disk == 0xffff) {
                if (used + 4 > block_length) {
                    return verdict_only(ZipVerdict::malformed);
                }
                member_disk = inside.get(block + used, 4);
            }
        }
        if (member_disk != 0) {
            return verdict_only(ZipVerdict::malformed);
        }
        // Stored offsets count from the start of the archive, so the prefix is added to get a
        // position in the file.
        const Big local = prefix + offset;
        // Past the end of the file is `cut`; inside the file but reaching into the directory is
        // `malformed`. In a file of 1000 bytes with the directory at 900, a local header at 980 is
        // cut and one at 880 is malformed.
        if (local + 30 > size) {
            return verdict_only(ZipVerdict::cut);
        }
        if (local + 30 > directory) {
            return verdict_only(ZipVerdict::malformed);
        }
        if (file.get(local, 4) != 0x04034b50) {
            return verdict_only(ZipVerdict::malformed);
        }
        // The name and extra lengths are those of the local header, which may differ from the
        // directory's; the checks above keep both reads inside the file.
        const Big data_end =
            local + 30 + file.get(local + 26, 2) + file.get(local + 28, 2) + compressed;
        if (data_end > size) {
            return verdict_only(ZipVerdict::cut);
        }
        if (data_end > directory) {
            return verdict_only(ZipVerdict::malformed);
        }
        member.compressed_size = static_cast<uint64_t>(compressed);
        member.uncompressed_size = static_cast<uint64_t>(uncompressed);
        member.local_header_position = static_cast<uint64_t>(local);
        const Big sum = Big(model.bytes) + uncompressed;
        // The total stops at the largest 64-bit value instead of wrapping, and the reader is held
        // to the same.
        model.bytes = sum > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sum);
        model.files += 1;
        model.members.push_back(member);
        at = next;
    }
    // The entries must fill the directory exactly; bytes left over after the last one are refused.
    if (at != directory_end) {
        return verdict_only(ZipVerdict::malformed);
    }
    if (file.bad) {
        // Only reads that a check above already bounded reach here; a stray
        // one is a fault of the model.
        abort();
    }
    model.prefix = static_cast<uint64_t>(prefix);
    model.directory_position = static_cast<uint64_t>(directory);
    return model;
}

// Compares position by position, so the reader must also keep the directory's order.
bool same_members(const std::vector<ZipMemberEntry>& a, const std::vector<ZipMemberEntry>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].uncompressed_size != b[i].uncompressed_size ||
            a[i].compressed_size != b[i].compressed_size ||
            a[i].local_header_position != b[i].local_header_position ||
            a[i].made_by != b[i].made_by || a[i].external_attributes != b[i].external_attributes) {
            return false;
        }
    }
    return true;
}

void disagree(const char* what) {
    std::fprintf(stderr, "zip_directory_fuzz: reader and model disagree on %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("zip-directory-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        abort();
    }
    size_t written = 0;
    // write() may take only part of the data, so it is repeated. Empty input skips the loop, and
    // the reader then gets an empty file.
    while (written < size) {
        const ssize_t done = write(fd, data + written, size - written);
        if (done <= 0) {
            abort();
        }
        written += static_cast<size_t>(done);
    }
    // The writes left the descriptor's offset at the end of the file, and it is not rewound for
    // the reader.
    const ZipDirectory read = read_zip_directory(fd);
    close(fd);
    const Model model = model_of(data, size);

    if (read.verdict != model.verdict) {
        disagree("the verdict");
    }
    // A reason must be given exactly when the verdict is not `complete`.
    if ((read.verdict == ZipVerdict::complete) != read.reason.empty()) {
        disagree("whether a reason is given");
    }
    // Past an equal verdict there is nothing of the model to compare for such a file; what is
    // checked is that the reader hands out no members and no totals.
    if (read.verdict != ZipVerdict::complete) {
        if (!read.members.empty() || read.totals.files != 0 || read.totals.bytes != 0) {
            disagree("members of an incomplete file");
        }
        return 0;
    }
    if (!same_members(read.members, model.members)) {
        disagree("the members");
    }
    if (read.totals.files != model.files || read.totals.bytes != model.bytes) {
        disagree("the totals");
    }
    if (read.prefix_bytes != model.prefix || read.directory_position != model.directory_position) {
        disagree("the prefix or the directory's position");
    }
    if (read.zip64 != model.zip64) {
        disagree("ZIP64");
    }
    return 0;
}
