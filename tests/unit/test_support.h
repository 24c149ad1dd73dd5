// Shared fixtures of the unit tests: fresh temporary directories, file
// helpers and a message sink that records what it is given.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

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

/// Runs `function` in a forked child that has dropped to the user "nobody";
/// returns its exit code, or -1 when privileges cannot be dropped here (not
/// root, or no such user).
int run_as_nobody(int (*function)(void*), void* argument);
