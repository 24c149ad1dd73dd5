// The run's private directory under /tmp.
#pragma once

#include <string>

/// Creates a fresh directory from "/tmp/qzXXXXXX" with mode 0700 and removes
/// the whole tree when released. The path is "" when creation failed; then
/// release removes nothing. Not copyable: exactly one owner.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    /// The directory's absolute path, or "" when none could be made.
    std::string path() const { return path_; }

  private:
    std::string path_;
};

/// Removes the file or directory tree at `path` ("rm -rf") when stat() finds
/// something there. A dangling symbolic link is therefore left in place; a
/// link to a directory is removed itself, not its target's contents.
void remove_if_exists(const std::string& path);
