// Shared fixtures of the unit tests: fresh temporary directories, file
// helpers, a message sink that records what it is given, archives built with
// the real zip or byte by byte, listings of directory trees, captured standard
// error, scoped signal dispositions and the message texts that several tests
// expect. The helpers use plain C++, POSIX calls and zlib only, never the
// library under test, so that a fault there cannot hide in the fixtures.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// Texts the installer prints that more than one test expects, written out
/// here once (the tests check the library against them, so they are not taken
/// from the library).
namespace expected {
/// The line for a damaged or cut payload, and the advice line that follows it.
constexpr char damaged_payload[] = "Error: The installer is damaged or incomplete.";
constexpr char download_again[] = "\nDownload the installer again and run the new copy.";
/// The two lines of an agent archive that cannot be unpacked.
constexpr char agent_unzip_failed[] = "Failed to unzip the install agent";
constexpr char agent_initialize_failed[] = "Failed to initialize the install agent.";
/// The message for an agent archive that is damaged, cut or hostile.
constexpr char agent_damaged[] =
    "Error: The install agent archive is damaged or incomplete.\nRun the installer again; if "
    "this happens again, contact the vendor of this software.";
}  // namespace expected

/// A fresh directory from mkdtemp() under /tmp, removed with everything in it
/// when the object goes away, even when an assertion failed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    /// path() + "/" + name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/// Writes `content` to `path` (created or truncated) with `mode`.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
/// The whole content of `path`; "" when it cannot be read.
std::string read_file(const std::string& path);
/// True when lstat() finds something at `path`.
bool exists(const std::string& path);

/// Sets or unsets an environment variable for one scope, restoring it after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);  // value nullptr unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

/// A ReportFn that records every message; clear() before each use.
struct RecordedReports {
    static std::vector<std::pair<std::string, bool>> messages;
    static void sink(const std::string& text, bool is_error) {
        messages.emplace_back(text, is_error);
    }
    static void clear() { messages.clear(); }
    /// Just the texts, in order.
    static std::vector<std::string> texts();
};

/// Sets the umask for one scope and restores the previous one.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t saved_;
};

/// Makes `directory` the working directory for one scope.
class ScopedWorkingDirectory {
  public:
    explicit ScopedWorkingDirectory(const std::string& directory);
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    /// True when the directory was entered (and can be left again).
    bool changed() const { return changed_ && saved_ >= 0; }

  private:
    int saved_;
    bool changed_ = false;
};

/// Runs `argv` (argv[0] looked up on PATH) with `directory` as its working
/// directory ("" keeps ours) and standard input from /dev/null; returns its
/// exit code, or -1 when it could not be started or did not exit.
int run_program(const std::vector<std::string>& argv, const std::string& directory = "");

/// Shell text that a POSIX shell reads back as exactly one word equal to
/// `value`, for the tests' own shell scripts (the installer builds none).
std::string shell_quote(const std::string& value);

/// Runs `script` with "/bin/sh -c", sharing our streams, as system() does;
/// returns the raw wait status, or -1 when it could not be started.
int run_shell(const std::string& script);

/// One member of a test archive.
struct ZipMember {
    std::string name;
    std::string content;
    mode_t mode = 0644;
};

/// Builds `archive` with the real Info-ZIP zip from `members` (without extra
/// fields, -X; a name may hold "/" for a member in a subdirectory), deflated or, with `stored`,
/// stored as they are (so that a test can find and damage a member's bytes). A failure is a test
/// failure.
void make_zip(const std::string& archive, const std::vector<ZipMember>& members,
              bool stored = false);

/// One member of an archive put together byte by byte (make_raw_zip()), for
/// the archives that no zip program writes: each field that a hostile or
/// damaged archive may get wrong can be set.
struct RawMember {
    std::string name;
    /// The bytes once unpacked; a link's target for a link.
    std::string data;
    /// The Unix type and permission bits, stored in the upper 16 bits of the
    /// external attributes.
    std::uint32_t mode = 0100644;
    /// The upper byte of "version made by": 3 Unix, 0 MS-DOS (no mode).
    unsigned made_by = 3;
    bool deflated = false;
    /// The modification time, in an extended-timestamp extra field (0x5455)
    /// of both headers; none when unset.
    std::optional<std::uint32_t> mtime = std::nullopt;
    /// Both sizes (and, in the central header, the offset) in ZIP64 extra
    /// fields, the 32-bit fields saying 0xFFFFFFFF, whatever the values.
    bool zip64 = false;
    /// What both headers declare instead of the data's own CRC-32 or size
    /// (the data written stay `data`, deflated or not).
    std::optional<std::uint32_t> declared_crc32 = std::nullopt;
    std::optional<std::uint64_t> declared_size = std::nullopt;
    /// The index of an earlier member whose local header this one's central
    /// header points at; this member then has no local header or data of its
    /// own. -1: its own.
    int local_header_of = -1;
};

/// A regular file of `mode` (permission bits) for make_raw_zip().
RawMember raw_file(const std::string& name, const std::string& data, std::uint32_t mode = 0644);

/// An archive made by make_raw_zip(), and where its records lie, for tests
/// that cut or damage it at a chosen place.
struct RawZip {
    std::string bytes;
    /// Per member (that of the shared one for a member without its own).
    std::vector<std::uint64_t> local_positions;
    std::vector<std::uint64_t> data_positions;
    std::uint64_t directory_position = 0;
    /// The ZIP64 end record's when there is one, else the end record's.
    std::uint64_t end_position = 0;
};

/// Lays out `members` as a ZIP archive: local headers and data in the order
/// given, then the central directory in `central_order` (indexes into
/// `members`; the same order when empty), then ZIP64 end records when a
/// member has ZIP64 fields, then the end record. Offsets count from byte 0.
RawZip make_raw_zip(const std::vector<RawMember>& members,
                    const std::vector<std::size_t>& central_order = {});

/// Every entry below `root`, one line each in name order, without following
/// links: its path, then "/ <mode>" for a directory, "<mode> = <content>"
/// for a file, "-> <target>" for a link, "<mode> special" for anything else,
/// and with `times` " @<modification time, ns>" for all but links. `skipped`
/// (a name directly in `root`) and what lies below it are left out. Two
/// listings of a tree are equal when nothing in it was made, removed or
/// written meanwhile.
std::string tree_listing(const std::string& root, const std::string& skipped = "",
                         bool times = true);

/// Sends descriptor 2 (stdio's stderr included) to a private temporary file
/// for one scope and gives it back, so that the complaints of the shell and
/// of the commands it runs stay out of the test log or can be compared.
class CapturedStderr {
  public:
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    /// Restores standard error (once; later calls only read) and returns
    /// everything written to it since construction.
    std::string text();

  private:
    void restore();
    int saved_ = -1;
    int capture_ = -1;
};

/// Sets one signal's disposition for a scope and restores the previous one.
class ScopedDisposition {
  public:
    ScopedDisposition(int signal_number, void (*handler)(int));
    ~ScopedDisposition();
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;

  private:
    int signal_;
    struct sigaction saved_ {};
};

/// Runs `function(argument)` in a forked child, so that what it does to the
/// process (a signal recorded, a disposition changed) stays there; returns
/// its exit code, or -1 when it did not exit normally.
int run_in_child(int (*function)(const std::string&), const std::string& argument);

/// `size` bytes that differ from one position to the next (xorshift), so that
/// a part written or hashed twice, skipped, taken out of order or cut shows,
/// and that do not repeat within a deflate window's reach.
std::string varied_bytes(std::size_t size);

/// Runs `function` in a forked child that has dropped to the user "nobody";
/// returns its exit code, or -1 when privileges cannot be dropped here (not
/// root, or no such user).
int run_as_nobody(int (*function)(void*), void* argument);
