// Unpacking the ZIP payload appended to the running executable.
#pragma once

#include <string>

#include "host/file.h"
#include "host/room.h"
#include "report.h"
#include "zip/zip_directory.h"

/// How a payload step ended.
enum class PayloadResult {
    /// The step did what it says.
    unpacked,
    /// Something stopped the step and one message saying what and what to do
    /// was reported.
    failed,
    /// SIGINT, SIGTERM or SIGHUP stopped the unpacking; nothing was reported
    /// here: the caller reports initialisation failure 201.
    interrupted,
};

/// The payload, open, and what unpacking it takes, learnt from its central
/// directory.
struct PayloadFacts {
    /// The running file, open once for the whole run: what is checked is what
    /// is unpacked, whatever happens to its path meanwhile.
    Descriptor file;
    ZipDirectory directory;
    /// The member that is the carried install-agent archive, which will be
    /// run from where the payload is unpacked: "InstallAgent.zip", else the
    /// first member that is_carried_agent_name() takes; "" when none is.
    /// Only a member of the payload is ever taken for the carried agent,
    /// whatever else lies where it is unpacked.
    std::string carried_agent;
};

/// Opens the file at `archive_path` (the running file, running_executable_file())
/// and reads its central directory (read_zip_directory()) into `facts`, with
/// which member is the carried agent, if any, writing
/// nothing. A file that is cut or damaged anywhere, or whose archive does not
/// begin where the bootstrap's own bytes end (a file cut right after an
/// archive stored in the payload ends with that archive's end record), is
/// reported as damaged here, before anything is unpacked. Returns unpacked
/// when all is well, failed after reporting otherwise (a file that cannot be
/// opened is named as such).
PayloadResult inspect_payload(const std::string& archive_path, PayloadFacts* facts,
                              ReportFn report);

/// Unpacks the payload that `facts` describe into `target_directory`, which
/// lies in `place` (named in messages, such as "/tmp", with why TMPDIR was
/// passed over when it was), in process (unpack_zip()). Before writing
/// anything it checks that the file system has room for the uncompressed
/// members and, when the payload carries an install agent, that it lets
/// programs run. At a terminal a long unpack shows the bytes written so far.
/// Every fault is reported as one message that says what went wrong and what
/// to do; an interruption is left to the caller.
PayloadResult unpack_payload(const PayloadFacts& facts, const std::string& target_directory,
                             const WritePlace& place, ReportFn report);
