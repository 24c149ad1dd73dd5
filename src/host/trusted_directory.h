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

/// True when `info` describes a directory that only the effective user and
/// root can change: a directory owned by one of them, with neither group nor
/// others allowed to write, or sticky, so that others can add entries but not
/// rename or remove ours.
bool is_trusted_directory(const struct stat& info);

/// Opens the existing directory `path` (resolved with realpath) and checks
/// every directory from "/" down to it, opening each below its checked parent
/// without following links. Nothing when `path` is missing, is no directory,
/// or any level fails the check.
std::optional<TrustedDirectory> open_trusted_directory(const std::string& path);

/// Opens `name` (one path component) inside `parent`, creating it with `mode`
/// when it is missing, without following a link there, and checks it. Nothing
/// when it cannot be made or opened, or fails the check.
std::optional<TrustedDirectory> open_trusted_child(const TrustedDirectory& parent,
                                                   const std::string& name, mode_t mode);

/// open_trusted_child() for each "/"-separated component of `relative` in
/// turn, from `base` down. Empty components are skipped; "." and ".." give
/// nothing.
std::optional<TrustedDirectory> open_trusted_descendant(const TrustedDirectory& base,
                                                        const std::string& relative, mode_t mode);
