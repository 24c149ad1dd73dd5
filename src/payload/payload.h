// Unpacking the ZIP payload appended to the running executable.
#pragma once

#include <string>

#include "payload/payload_size.h"
#include "report.h"

/// How unpacking the payload ended.
enum class PayloadResult {
    /// Every member is in the target directory, as unzip confirmed (exit 0).
    unpacked,
    /// unzip was ended by a signal, or no shell could be started: the caller
    /// reports initialisation failure 201. Nothing was reported here.
    ended_abnormally,
    /// Something stopped the unpacking and one message saying what and what to
    /// do was reported.
    failed,
    /// The run was interrupted between two steps; nothing was reported.
    interrupted,
};

/// What unpacking a payload takes, learnt from its central directory.
struct PayloadFacts {
    ArchiveTotals totals;
    /// False until the totals were read; no room check is made then.
    bool measured = false;
    /// The payload holds an install-agent archive, which will be run from
    /// where the payload is unpacked.
    bool carries_agent = false;
};

/// Reads what unpacking the ZIP archive at `archive_path` (the running file,
/// running_executable_file()) takes, in process and writing nothing: opens it
/// once and reads its central directory (read_zip_directory()), and fills
/// `facts` with the totals and whether a member is a carried agent
/// (is_carried_agent_name()). A file that is cut or damaged anywhere is
/// reported as such here, with the exit code unzip gives for that fault,
/// before any unzip runs: no end record at its end (a file cut anywhere, a
/// bare bootstrap, or one cut right after an archive stored in the payload,
/// whose archive then does not begin where the bootstrap ends: 9), a
/// directory or member running past its end (51), a malformed directory (3).
/// Returns unpacked when all is well, failed after reporting otherwise
/// (a file that cannot be opened is named as such).
PayloadResult inspect_payload(const std::string& archive_path, PayloadFacts* facts,
                              ReportFn report);

/// Unpacks the archive that `facts` describe into `target_directory`, which
/// lies in `place` (named in messages, such as "/tmp"), and judges it by
/// unzip's exit status. Before writing anything it checks that the file
/// system has room for the uncompressed members and, when the archive
/// carries an install agent, that it lets programs run. No unzip command
/// reads our standard input or asks a question; their own messages are
/// discarded in favour of ours, which say what went wrong and what to do.
PayloadResult unpack_payload(const std::string& archive_path, const PayloadFacts& facts,
                             const std::string& target_directory, const std::string& place,
                             ReportFn report);
