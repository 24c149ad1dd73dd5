// Room on a file system: how much is free, and the one way every step says
// that a place has too little, naming the place and what to do.
#pragma once

#include <optional>
#include <string>
#include <utility>

/// A place where the run writes (the scratch place or the agent cache), as
/// the messages about it name it: its room, its file system, its writes.
struct WritePlace {
    /// The scratch place (see ScratchDirectory) named `name`; `tmpdir_refusal`
    /// says why TMPDIR was passed over for it ("" when it was not).
    explicit WritePlace(std::string name, std::string tmpdir_refusal = std::string())
        : name(std::move(name)), tmpdir_refusal(std::move(tmpdir_refusal)) {}

    /// A place below HOME (the agent cache): named with `name`, and TMPDIR
    /// cannot move it, so the advice does not mention it.
    static WritePlace under_home(std::string name);

    std::string name;
    /// TMPDIR chooses this place, so the advice may name TMPDIR.
    bool scratch = true;
    /// When TMPDIR was set but passed over for this place, why, as a
    /// sentence ("TMPDIR (x) was not used: ..."); "" otherwise.
    std::string tmpdir_refusal;
};

/// Bytes free for us in the file system that holds `directory` (f_bavail),
/// or nothing when statvfs() fails.
std::optional<unsigned long long> free_bytes(const std::string& directory);

/// The file system's block size for `directory` (f_frsize), 0 when unknown.
unsigned long long block_size(const std::string& directory);

/// `bytes` in decimal megabytes ("12 MB"), rounded up or down.
std::string in_megabytes(unsigned long long bytes, bool round_up);

/// True for the write errors that mean the place is full: ENOSPC and EDQUOT.
bool is_out_of_room(int error);

/// The lines that end a room message: why TMPDIR was not used (when it was
/// passed over) and what to do ("Free some space there, or set TMPDIR ...").
std::string room_advice(const WritePlace& place);

/// "Error: Not enough free space in <place> to <doing>: N MB needed, M MB
/// free." and the advice: a shortage found before anything was written.
std::string not_enough_room(const WritePlace& place, const std::string& doing,
                            unsigned long long needed, unsigned long long available);

/// "Error: Not enough free space in <place> to <doing>." and the advice: the
/// place filled up while writing.
std::string ran_out_of_room(const WritePlace& place, const std::string& doing);
