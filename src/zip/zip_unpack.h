// Unpacking a ZIP archive in process: libarchive reads the members' data
// (stored or deflated, ZIP64, CRC-32 checked) from a descriptor we hold, and
// every file, directory and link is made by us, relative to the destination's
// own descriptor, so that nothing in the archive can write outside it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "zip/zip_directory.h"

/// How unpack_zip() ended.
enum class UnpackEnd {
    /// Every member wanted is in the destination, its CRC-32 checked.
    unpacked,
    /// The archive is cut, damaged or hostile: a member's data do not match
    /// the directory (a bad CRC-32, more or fewer bytes than declared), a
    /// name or link that would lead out of the destination, a member below a
    /// link, a device, FIFO or hard link. Nothing was written outside the
    /// destination.
    damaged,
    /// A write failed for want of room (ENOSPC, EDQUOT).
    out_of_room,
    /// A file or directory could not be made or written for another reason
    /// (`error` says which).
    write_failed,
    /// SIGINT, SIGTERM or SIGHUP arrived (interrupted_by()); the unpack
    /// stopped within a block.
    interrupted,
};

/// What unpack_zip() did.
struct UnpackResult {
    UnpackEnd end = UnpackEnd::unpacked;
    /// In a few words for a trace: what was wrong and with which member
    /// (its name and libarchive's words escaped by shown_text(), ready to be
    /// shown); "" when unpacked.
    std::string reason;
    /// The errno of a failed write (out_of_room, write_failed), else 0.
    int error = 0;
    /// Bytes of file data written (by read_zip(): handed to its sink).
    unsigned long long written = 0;
};

/// How unpack_zip() goes about it.
struct UnpackOptions {
    /// Called after every block written with the bytes written so far, so
    /// that a long unpack can show it is alive; nothing when empty.
    std::function<void(unsigned long long written)> progress;
    /// Only the members whose name it accepts are unpacked; the others are
    /// passed over unread (their data are not checked). Every member when
    /// empty.
    std::function<bool(const std::string& name)> wanted;
};

/// Unpacks the ZIP archive that ends the regular file open as `archive_fd`,
/// whose central directory `directory` is (read_zip_directory() of the same
/// file, complete), into the directory open as `destination_fd`. The file is
/// read with pread() only, so its offset stays where it was, and neither
/// descriptor is closed.
///
/// Each member is written under the name that `directory` gives it, relative
/// to `destination_fd`, without following a link on the way: absolute names,
/// `..` components, a member whose parent is a link (even one already in the
/// destination), and device, FIFO, socket and hard-link members are refused.
/// Links are made as stored when their target stays inside the destination
/// (only leading `..` components, no deeper than the link lies). A file or
/// link already there under a member's name is replaced (removed, then made
/// anew, never written through); directories are reused. Unix permission bits
/// come from the external attributes without setuid, setgid and sticky
/// (0666 or 0777 less the umask for members not made on Unix), times as
/// stored. No member may give more data than the directory declares for it,
/// so the unpack writes no more than `directory.totals.bytes`.
///
/// Stops at the first fault, leaving what it wrote so far in place.
UnpackResult unpack_zip(int archive_fd, const ZipDirectory& directory, int destination_fd,
                        const UnpackOptions& options = {});

/// Where read_zip() hands a member's data, block by block in order: 0 when
/// taken, else an errno, which ends the read as `write_failed` (ENOSPC or
/// EDQUOT as `out_of_room`).
using ZipDataSink =
    std::function<int(const ZipMemberEntry& member, const void* block, std::size_t size)>;

/// Reads the archive as unpack_zip() reads it, with the same checks of what
/// the archive itself says (its members paired with `directory`'s in the
/// order of their data, each member's data in order, no more and no fewer
/// bytes than declared, CRC-32), but writes nothing and checks nothing that
/// only writing meets (names, links, kinds of file): the data of every
/// regular file member that `options.wanted` accepts go to `sink`. So a tool
/// that tests an archive, or takes one member out of it, reaches the verdict
/// that unpacking it would. Ends `unpacked` when every such member came
/// whole, `damaged` with the reason when the archive is not, `write_failed`
/// or `out_of_room` when the sink refused a block.
UnpackResult read_zip(int archive_fd, const ZipDirectory& directory, const ZipDataSink& sink,
                      const UnpackOptions& options = {});
