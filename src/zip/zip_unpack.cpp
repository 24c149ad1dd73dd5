#include "zip/zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "host/file.h"
#include "host/interrupt.h"
#include "shown_text.h"
#include "zip/zip_format.h"

namespace {

/// What libarchive is handed at a time: large enough that a stored member
/// of a hundred megabytes costs a hundred reads and writes, small enough to
/// keep the memory of a run flat.
constexpr std::size_t read_block = 1 << 20;

/// The file that libarchive reads, through pread() at a position of our
/// own, so that the descriptor's offset is left alone.
struct Source {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    /// Not cleared when made: every byte handed over was read first.
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t buffer_size = 0;
};

la_ssize_t read_source(struct archive* archive, void* data, const void** block) {
    Source& source = *static_cast<Source*>(data);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(source.buffer_size, source.size - source.position));
    const ssize_t got = read_some_at(source.fd, source.buffer.get(), want, source.position);
    if (got < 0) {
        archive_set_error(archive, errno, "the archive cannot be read");
        return -1;
    }
    source.position += static_cast<std::uint64_t>(got);
    *block = source.buffer.get();
    return got;
}

la_int64_t seek_source(struct archive*, void* data, la_int64_t offset, int whence) {
    Source& source = *static_cast<Source*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<la_int64_t>(source.position);
    } else if (whence == SEEK_END) {
        base = static_cast<la_int64_t>(source.size);
    }
    if ((offset < 0 && -offset > base) ||
        (offset > 0 && static_cast<std::uint64_t>(offset) > source.size - base)) {
        return ARCHIVE_FATAL;
    }
    source.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(source.position);
}

la_int64_t skip_source(struct archive*, void* data, la_int64_t request) {
    Source& source = *static_cast<Source*>(data);
    const std::uint64_t skipped = std::min<std::uint64_t>(
        request < 0 ? 0 : static_cast<std::uint64_t>(request), source.size - source.position);
    source.position += skipped;
    return static_cast<la_int64_t>(skipped);
}

struct ArchiveFree {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};
using Reader = std::unique_ptr<struct archive, ArchiveFree>;

/// Where the archive's first member begins (its directory, without one).
std::uint64_t archive_start(const ZipDirectory& directory) {
    std::uint64_t start = directory.directory_position;
    for (const ZipMemberEntry& member : directory.members) {
        start = std::min(start, member.local_header_position);
    }
    return start;
}

/// The components of a member's name, or false for one that would lead out
/// of the destination: an absolute name, a ".." component, a NUL byte, or
/// nothing left once empty and "." components are dropped.
bool split_name(const std::string& name, std::vector<std::string>* components) {
    components->clear();
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            components->push_back(part);
        }
        start = slash + 1;
    }
    return !components->empty();
}

/// True when a link `depth` directories below the destination, pointing at
/// `target`, stays inside it however the links it passes resolve: a relative
/// target made of leading ".." components, no more of them than `depth`, and
/// then only names going down. A ".." after a name could climb out of
/// whatever that name is a link to.
bool link_stays_inside(const std::string& target, std::size_t depth) {
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos ||
        target.size() >= PATH_MAX) {
        return false;
    }
    std::size_t ups = 0;
    bool descended = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, slash - start);
        if (part == "..") {
            if (descended || ++ups > depth) {
                return false;
            }
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        start = slash + 1;
    }
    return true;
}

/// A directory member whose mode and time are set once everything below it
/// is written (writing there changes its time, and its mode may forbid it).
struct DirectoryFinish {
    std::vector<std::string> components;
    mode_t mode = 0;
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
};

/// One unpack: the destination, the directory it last wrote in, and the
/// result so far.
class Unpacker {
  public:
    Unpacker(int destination_fd, const UnpackOptions& options, const ZipDataSink* sink = nullptr)
        : destination_(destination_fd), options_(options), sink_(sink) {
        umask_ = umask(0);
        umask(umask_);
    }

    UnpackResult run(int archive_fd, const ZipDirectory& directory);

  private:
    bool fail(UnpackEnd end, const std::string& reason, int error = 0) {
        result_.end = end;
        result_.reason = reason;
        result_.error = error;
        return false;
    }
    bool damaged(const std::string& name, const std::string& what) {
        return fail(UnpackEnd::damaged, "\"" + shown_text(name) + "\" " + what);
    }
    bool write_error(const std::string& name, const std::string& what, int error) {
        return fail(
            error == ENOSPC || error == EDQUOT ? UnpackEnd::out_of_room : UnpackEnd::write_failed,
            "\"" + shown_text(name) + "\" " + what + ": " + std::strerror(error), error);
    }
    bool interrupted() {
        if (interrupted_by() == 0) {
            return false;
        }
        fail(UnpackEnd::interrupted, "interrupted");
        return true;
    }

    /// The directory that holds the first `count` of `components`, opened
    /// without following a link and made when missing; -1 after fail().
    int directory_of(const std::string& name, const std::vector<std::string>& components,
                     std::size_t count);
    /// Removes whatever file or link stands at `leaf` in `parent`.
    bool clear_place(int parent, const std::string& leaf, const std::string& name);
    mode_t mode_of(const ZipMemberEntry& member, bool directory) const;

    bool unpack_member(struct archive* reader, struct archive_entry* entry,
                       const ZipMemberEntry& member);
    /// Takes the data of the member whose header `reader` is at, block by
    /// block, to `put`, checking its order and its size against `member`
    /// (libarchive checks the CRC-32 at the end); false after fail(), which
    /// `put` calls itself before it returns false.
    bool read_data(struct archive* reader, const ZipMemberEntry& member,
                   const std::function<bool(const void*, std::size_t)>& put);
    bool write_file(struct archive* reader, const ZipMemberEntry& member, int parent,
                    const std::string& leaf, const struct timespec times[2]);
    /// read_zip()'s work for one member: a regular file's data to the sink.
    bool hand_over(struct archive* reader, struct archive_entry* entry,
                   const ZipMemberEntry& member);
    bool finish_directories();

    int destination_;
    const UnpackOptions& options_;
    /// Where read_zip() hands the data; null when unpacking.
    const ZipDataSink* sink_;
    mode_t umask_ = 022;
    UnpackResult result_;
    /// The directory last written in, kept open: members of one directory
    /// follow one another.
    std::vector<std::string> open_components_;
    Descriptor open_directory_;
    std::vector<DirectoryFinish> finishes_;
};

int Unpacker::directory_of(const std::string& name, const std::vector<std::string>& components,
                           std::size_t count) {
    if (count == 0) {
        return destination_;
    }
    if (open_directory_ && open_components_.size() == count &&
        std::equal(open_components_.begin(), open_components_.end(), components.begin())) {
        return open_directory_.get();
    }
    Descriptor current;
    for (std::size_t i = 0; i < count; ++i) {
        const int at = i == 0 ? destination_ : current.get();
        const char* part = components[i].c_str();
        Descriptor next(openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT) {
            if (mkdirat(at, part, 0777) != 0 && errno != EEXIST) {
                write_error(name, "cannot have its directory made", errno);
                return -1;
            }
            next = Descriptor(openat(at, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next) {
            const int error = errno;
            struct stat info;
            if (fstatat(at, part, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
                damaged(name, S_ISLNK(info.st_mode) ? "lies below a link"
                                                    : "lies below something not a directory");
            } else {
                write_error(name, "cannot have its directory opened", error);
            }
            return -1;
        }
        current = std::move(next);
    }
    open_components_.assign(components.begin(), components.begin() + count);
    open_directory_ = std::move(current);
    return open_directory_.get();
}

bool Unpacker::clear_place(int parent, const std::string& leaf, const std::string& name) {
    if (unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    return write_error(name, "cannot replace what is in its place", errno);
}

mode_t Unpacker::mode_of(const ZipMemberEntry& member, bool directory) const {
    // Permission bits only: a setuid file unpacked by root would be a gift to
    // whoever made the archive.
    const mode_t stored = static_cast<mode_t>(member.external_attributes >> 16) & 0777;
    if (member.made_by == zip::made_on_unix && stored != 0) {
        return stored;
    }
    return (directory ? 0777 : 0666) & ~umask_;
}

bool Unpacker::read_data(struct archive* reader, const ZipMemberEntry& member,
                         const std::function<bool(const void*, std::size_t)>& put) {
    const std::string& name = member.name;
    std::uint64_t taken = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            const char* why = archive_error_string(reader);
            return damaged(name,
                           "has damaged data (" + (why ? shown_text(why) : "unreadable") + ")");
        }
        if (offset < 0 || static_cast<std::uint64_t>(offset) != taken) {
            return damaged(name, "has data out of order");
        }
        if (size > member.uncompressed_size - taken) {
            return damaged(name, "gives more data than its directory entry declares");
        }
        if (!put(block, size)) {
            return false;
        }
        taken += size;
        result_.written += size;
        if (options_.progress) {
            options_.progress(result_.written);
        }
        if (interrupted()) {
            return false;
        }
    }
    if (taken != member.uncompressed_size) {
        return damaged(name, "gives fewer bytes than its directory entry declares");
    }
    return true;
}

bool Unpacker::write_file(struct archive* reader, const ZipMemberEntry& member, int parent,
                          const std::string& leaf, const struct timespec times[2]) {
    const std::string& name = member.name;
    if (!clear_place(parent, leaf, name)) {
        return false;
    }
    // Never through a link, never into a file that was there: O_EXCL.
    Descriptor file(openat(parent, leaf.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file) {
        return write_error(name, "cannot be created", errno);
    }
    const bool read = read_data(reader, member, [&](const void* block, std::size_t size) {
        const int error = write_all(file.get(), block, size);
        return error == 0 || write_error(name, "cannot be written", error);
    });
    if (!read) {
        return false;
    }
    if (fchmod(file.get(), mode_of(member, false)) != 0 || futimens(file.get(), times) != 0) {
        return write_error(name, "cannot have its mode or time set", errno);
    }
    if (!file.close_now()) {
        return write_error(name, "cannot be written", errno);
    }
    return true;
}

bool Unpacker::hand_over(struct archive* reader, struct archive_entry* entry,
                         const ZipMemberEntry& member) {
    if (archive_entry_filetype(entry) != AE_IFREG) {
        return true;
    }
    return read_data(reader, member, [&](const void* block, std::size_t size) {
        const int error = (*sink_)(member, block, size);
        return error == 0 || write_error(member.name, "cannot be taken", error);
    });
}

bool Unpacker::unpack_member(struct archive* reader, struct archive_entry* entry,
                             const ZipMemberEntry& member) {
    const std::string& name = member.name;
    std::vector<std::string> components;
    if (!split_name(name, &components)) {
        return damaged(name, "would lie outside the destination");
    }
    if (archive_entry_hardlink(entry) != nullptr) {
        return damaged(name, "is a hard link");
    }
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (archive_entry_mtime_is_set(entry)) {
        times[1].tv_sec = archive_entry_mtime(entry);
        times[1].tv_nsec = archive_entry_mtime_nsec(entry);
        times[0] = times[1];
    }
    if (archive_entry_atime_is_set(entry)) {
        times[0].tv_sec = archive_entry_atime(entry);
        times[0].tv_nsec = archive_entry_atime_nsec(entry);
    }
    // libarchive reads a FIFO member as a regular file (Info-ZIP's zip marks
    // what it read from a pipe so); the mode stored says what it is.
    const mode_t stored_type = static_cast<mode_t>(member.external_attributes >> 16) & S_IFMT;
    if (member.made_by == zip::made_on_unix && (S_ISFIFO(stored_type) || S_ISCHR(stored_type) ||
                                                S_ISBLK(stored_type) || S_ISSOCK(stored_type))) {
        return damaged(name, "is a device, FIFO or socket");
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        if (directory_of(name, components, components.size()) < 0) {
            return false;
        }
        finishes_.push_back(
            DirectoryFinish{components, mode_of(member, true), {times[0], times[1]}});
        return true;
    }
    if (type != AE_IFREG && type != AE_IFLNK) {
        return damaged(name, "is a device, FIFO or socket");
    }
    const int parent = directory_of(name, components, components.size() - 1);
    if (parent < 0) {
        return false;
    }
    const std::string& leaf = components.back();
    if (type == AE_IFREG) {
        return write_file(reader, member, parent, leaf, times);
    }
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr || !link_stays_inside(target, components.size() - 1)) {
        return damaged(name, "is a link that leads out of the destination");
    }
    if (!clear_place(parent, leaf, name)) {
        return false;
    }
    if (symlinkat(target, parent, leaf.c_str()) != 0) {
        return write_error(name, "cannot be made", errno);
    }
    // A link's own time; its target's is the target's business.
    utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool Unpacker::finish_directories() {
    // Deepest first, so that a directory's own mode cannot keep us out of
    // those below it.
    std::stable_sort(finishes_.begin(), finishes_.end(),
                     [](const DirectoryFinish& a, const DirectoryFinish& b) {
                         return a.components.size() > b.components.size();
                     });
    for (const DirectoryFinish& finish : finishes_) {
        open_directory_ = Descriptor();
        const std::string name = finish.components.back();
        const int fd = directory_of(name, finish.components, finish.components.size());
        if (fd < 0) {
            return false;
        }
        if (fchmod(fd, finish.mode) != 0 || futimens(fd, finish.times) != 0) {
            return write_error(name, "cannot have its mode or time set", errno);
        }
    }
    open_directory_ = Descriptor();
    return true;
}

UnpackResult Unpacker::run(int archive_fd, const ZipDirectory& directory) {
    if (directory.verdict != ZipVerdict::complete) {
        fail(UnpackEnd::damaged, directory.reason);
        return result_;
    }
    // libarchive takes an archive without members for no archive at all.
    if (directory.members.empty()) {
        return result_;
    }
    Source source;
    struct stat info;
    if (fstat(archive_fd, &info) != 0) {
        fail(UnpackEnd::damaged, "the archive cannot be read");
        return result_;
    }
    source.fd = archive_fd;
    source.size = static_cast<std::uint64_t>(info.st_size);
    // libarchive's first read, before it looks for the end records, starts
    // where the directory does: it needs those bytes anyway, and never the
    // bootstrap's in front of a payload.
    source.position = std::min(directory.directory_position, source.size);
    // A small archive (an agent of a few files) gets a buffer its size.
    source.buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(
        read_block, source.size - std::min(source.size, archive_start(directory))));
    source.buffer.reset(new unsigned char[source.buffer_size == 0 ? 1 : source.buffer_size]);

    // libarchive reads the central directory again and goes through the
    // members in the order of their data in the file; our reader's entries,
    // in that order, say under which name and with how many bytes each one
    // is written: one reading of the directory decides what is checked for
    // room and what is written.
    std::vector<const ZipMemberEntry*> members;
    members.reserve(directory.members.size());
    for (const ZipMemberEntry& member : directory.members) {
        members.push_back(&member);
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const ZipMemberEntry* a, const ZipMemberEntry* b) {
                         return a->local_header_position < b->local_header_position;
                     });
    // libarchive reads one member per local header: two entries for one
    // would no longer pair up with its members, and a member's data would be
    // written under another's name.
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i]->local_header_position == members[i - 1]->local_header_position) {
            damaged(members[i]->name,
                    "shares its local header with \"" + shown_text(members[i - 1]->name) + "\"");
            return result_;
        }
    }

    Reader reader(archive_read_new());
    if (!reader || archive_read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK ||
        archive_read_set_read_callback(reader.get(), read_source) != ARCHIVE_OK ||
        archive_read_set_seek_callback(reader.get(), seek_source) != ARCHIVE_OK ||
        archive_read_set_skip_callback(reader.get(), skip_source) != ARCHIVE_OK ||
        archive_read_set_callback_data(reader.get(), &source) != ARCHIVE_OK) {
        fail(UnpackEnd::write_failed, "the archive reader cannot be set up", ENOMEM);
        return result_;
    }
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        const char* why = archive_error_string(reader.get());
        fail(UnpackEnd::damaged, why ? shown_text(why) : "not a ZIP archive");
        return result_;
    }
    std::size_t index = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        // A warning here is a name that does not convert to our locale's
        // characters; the name written is the directory's, byte for byte.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            const char* why = archive_error_string(reader.get());
            fail(UnpackEnd::damaged, why ? shown_text(why) : "a member cannot be read");
            return result_;
        }
        if (index == members.size()) {
            fail(UnpackEnd::damaged, "more members than its directory lists");
            return result_;
        }
        const ZipMemberEntry& member = *members[index++];
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) != member.uncompressed_size) {
            damaged(member.name, "is not where its directory entry says");
            return result_;
        }
        if (options_.wanted && !options_.wanted(member.name)) {
            continue;
        }
        const bool done = sink_ != nullptr ? hand_over(reader.get(), entry, member)
                                           : unpack_member(reader.get(), entry, member);
        if (!done || interrupted()) {
            return result_;
        }
    }
    if (index != members.size()) {
        fail(UnpackEnd::damaged, "fewer members than its directory lists");
        return result_;
    }
    finish_directories();
    return result_;
}

}  // namespace

UnpackResult unpack_zip(int archive_fd, const ZipDirectory& directory, int destination_fd,
                        const UnpackOptions& options) {
    Unpacker unpacker(destination_fd, options);
    return unpacker.run(archive_fd, directory);
}

UnpackResult read_zip(int archive_fd, const ZipDirectory& directory, const ZipDataSink& sink,
                      const UnpackOptions& options) {
    Unpacker reader(-1, options, &sink);
    return reader.run(archive_fd, directory);
}
