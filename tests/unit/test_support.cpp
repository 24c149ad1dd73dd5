#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

std::vector<std::pair<std::string, bool>> RecordedReports::messages;

std::vector<std::string> RecordedReports::texts() {
    std::vector<std::string> result;
    for (const auto& message : messages) {
        result.push_back(message.first);
    }
    return result;
}

TempDir::TempDir() {
    char name[] = "/tmp/qztest.XXXXXX";
    if (mkdtemp(name) != nullptr) {
        path_ = name;
    }
}

namespace {

namespace fs = std::filesystem;

/// Gives the owner every permission on `directory` and on each directory
/// below it, without following symbolic links, so that remove_all() can list
/// and empty what a test made unreadable or unwritable.
void make_removable(const fs::path& directory) {
    std::error_code error;
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code type_error;
        if (entry->symlink_status(type_error).type() == fs::file_type::directory) {
            make_removable(entry->path());
        }
    }
}

}  // namespace

TempDir::~TempDir() {
    if (!path_.empty()) {
        make_removable(path_);
        std::error_code error;
        fs::remove_all(path_, error);
    }
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) {
        had_value_ = true;
        old_value_ = old;
    }
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) {
        setenv(name_.c_str(), old_value_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedUmask::ScopedUmask(mode_t mask) : saved_(umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    umask(saved_);
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& directory)
    : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    changed_ = chdir(directory.c_str()) == 0;
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    if (saved_ >= 0) {
        if (fchdir(saved_) != 0) {
            std::perror("restoring the working directory");
        }
        close(saved_);
    }
}

std::string shell_quote(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

int run_shell(const std::string& script) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    return waitpid(child, &status, 0) == child ? status : -1;
}

int run_program(const std::vector<std::string>& argv, const std::string& directory) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 ||
            (!directory.empty() && chdir(directory.c_str()) != 0)) {
            _exit(126);
        }
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void make_zip(const std::string& archive, const std::vector<ZipMember>& members, bool stored) {
    TempDir staging;
    ASSERT_FALSE(staging.path().empty());
    std::vector<std::string> argv = {"zip", "-q", "-X"};
    if (stored) {
        argv.push_back("-0");
    }
    argv.push_back(archive);
    for (const ZipMember& member : members) {
        // A member in a subdirectory: its directories first (zip stores
        // them only when named).
        for (std::size_t slash = member.name.find('/'); slash != std::string::npos;
             slash = member.name.find('/', slash + 1)) {
            mkdir((staging / member.name.substr(0, slash)).c_str(), 0755);
        }
        write_file(staging / member.name, member.content, member.mode);
        argv.push_back(member.name);
    }
    ASSERT_EQ(run_program(argv, staging.path()), 0) << "zip " << archive;
}

CapturedStderr::CapturedStderr() {
    char name[] = "/tmp/qzstderr.XXXXXX";
    std::fflush(stderr);
    capture_ = mkstemp(name);
    if (capture_ >= 0) {
        unlink(name);  // only this object reads it
        saved_ = dup(2);
    }
    if (saved_ < 0 || dup2(capture_, 2) < 0) {
        ADD_FAILURE() << "cannot redirect standard error";
        restore();
    }
}

CapturedStderr::~CapturedStderr() {
    restore();
    if (capture_ >= 0) {
        close(capture_);
    }
}

void CapturedStderr::restore() {
    if (saved_ >= 0) {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
}

std::string CapturedStderr::text() {
    restore();
    std::string content;
    if (capture_ < 0) {
        return content;
    }
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(capture_, buffer, sizeof buffer, offset);
        if (count <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
    return content;
}

ScopedDisposition::ScopedDisposition(int signal_number, void (*handler)(int))
    : signal_(signal_number) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &saved_);
}

ScopedDisposition::~ScopedDisposition() {
    sigaction(signal_, &saved_, nullptr);
}

int run_as_nobody(int (*function)(void*), void* argument) {
    if (geteuid() != 0) {
        return -1;
    }
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0) {
            _exit(125);
        }
        _exit(function(argument));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
