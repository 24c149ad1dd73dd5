// Directories that nobody but the user and root can change, reached without
// following links, in the way OpenSSH checks the paths it trusts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "host/file.h"

/// An open directory that was checked on the way down from "/": every
/// directory of its path is a real directory owned by the effective user or
/// root, and writable by nobody else unless it is sticky. Nobody else can then
/// rename or replace any part of its path, so its path() names the same
/// directory as its fd() for as long as it exists. Owns the descriptor.
class TrustedDirectory {
  public:
    TrustedDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    /// The open directory (O_DIRECTORY, close-on-exec).
    int fd() const { return fd_.get(); }
    /// Its absolute path, free of links, "." and "..", without a final "/"
    /// (except for "/" itself).
    const std::string& path() const { return path_; }

  private:
    Descriptor fd_;
    std::string path_;
};

/// Which rule refused a directory, and at which level of its path.
struct Distrust {
    enum class Rule {
        none,           ///< nothing was refused
        not_absolute,   ///< the path is relative
        missing,        ///< a level does not exist
        not_directory,  ///< a level is not a directory
        link,           ///< a level is a symbolic link (below a checked parent)
        owner,          ///< a level is owned by another user than us or root
        writable,       ///< a level is writable by group or others, and not sticky
        unusable,       ///< a level cannot be opened or made (`error` says why)
    };
    Rule rule = Rule::none;
    /// The level the rule refused; "" when not known.
    std::string path;
    /// errno for `unusable`, `missing` and `not_directory`; 0 otherwise.
    int error = 0;
};

/// Says which rule refused (`what` names the checked path, such as "it"):
/// "it does not exist", "/x is writable by others", ... "" for none.
std::string describe(const Distrust& distrust, const std::string& checked);

/// True when `info` describes a directory that only the effective user and
/// root can change: a directory owned by one of them, with neither group nor
/// others allowed to write, or sticky, so that others can add entries but not
/// rename or remove ours.
bool is_trusted_directory(const struct stat& info);

/// Opens the existing directory `path` (resolved with realpath) and checks
/// every directory from "/" down to it, opening each below its checked parent
/// without following links. Nothing when `path` is missing, is no directory,
/// or any level fails the check; then `*why` (when given) says which rule
/// refused which level.
std::optional<TrustedDirectory> open_trusted_directory(const std::string& path,
                                                       Distrust* why = nullptr);

/// Opens `name` (one path component) inside `parent`, creating it with `mode`
/// when it is missing, without following a link there, and checks it. Nothing
/// when it cannot be made or opened, or fails the check (`*why` says which).
std::optional<TrustedDirectory> open_trusted_child(const TrustedDirectory& parent,
                                                   const std::string& name, mode_t mode,
                                                   Distrust* why = nullptr);

/// open_trusted_child() for each "/"-separated component of `relative` in
/// turn, from `base` down. Empty components are skipped; "." and ".." give
/// nothing (`*why` says which level failed and how).
std::optional<TrustedDirectory> open_trusted_descendant(const TrustedDirectory& base,
                                                        const std::string& relative, mode_t mode,
                                                        Distrust* why = nullptr);
