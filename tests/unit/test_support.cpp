#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "host/command.h"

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

TempDir::~TempDir() {
    if (!path_.empty()) {
        // Make everything removable again, whatever a test did to the modes.
        run_command("chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null");
        run_command("rm -rf " + shell_quote(path_));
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
