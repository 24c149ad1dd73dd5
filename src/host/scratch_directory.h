// The run's private directory, under $TMPDIR or /tmp.
#pragma once

#include <string>

/// Creates a fresh directory named "qzXXXXXX" with mode 0700 and removes the
/// whole tree when released. Its parent is $TMPDIR when that is usable (see
/// usable_scratch_parent()) and a directory can be made there, else /tmp when
/// that is usable too (never a /tmp that is not sticky and that others can
/// write, or that another user owns).
/// With `needs_execution` (the run will start programs from it), a place on
/// a file system mounted noexec is passed over for the next one, and when
/// both are noexec, /var/tmp is tried (if usable and not noexec itself);
/// failing that, the directory is made as without `needs_execution`, and the
/// caller tells the user. The path is "" when
/// creation failed; then release removes nothing. Not copyable: exactly one
/// owner.
class ScratchDirectory {
  public:
    explicit ScratchDirectory(bool needs_execution = false);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    /// The directory's absolute path, or "" when none could be made.
    std::string path() const { return path_; }

    /// The directory it was made in ($TMPDIR without trailing slashes, /tmp
    /// or /var/tmp), for messages that tell the user where room is missing;
    /// the last place tried when none could be made.
    std::string parent() const { return parent_; }

  private:
    std::string path_;
    std::string parent_;
};

/// The resolved path of `candidate` when it can hold a private scratch
/// directory: absolute, and a trusted directory (see trusted_directory.h):
/// every directory from "/" down to it is owned by us or by root and not
/// writable by group or others unless sticky, so that nobody else can swap
/// or remove what we put there. TMPDIR may be inherited across "sudo -E"
/// from another user, hence the rule. "" when unusable or empty.
std::string usable_scratch_parent(const std::string& candidate);
