#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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

namespace {

void put_le(std::string* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

/// `data` as a raw deflate stream, as ZIP stores it (no zlib header).
std::string deflated(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

RawMember raw_file(const std::string& name, const std::string& data, std::uint32_t mode) {
    RawMember member;
    member.name = name;
    member.data = data;
    member.mode = S_IFREG | mode;
    return member;
}

RawZip make_raw_zip(const std::vector<RawMember>& members,
                    const std::vector<std::size_t>& central_order) {
    constexpr std::uint64_t max32 = 0xffffffff;
    RawZip zip;
    std::vector<std::string> stored(members.size());
    std::vector<std::uint32_t> crcs(members.size());
    bool any_zip64 = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const RawMember& member = members[i];
        stored[i] = member.deflated ? deflated(member.data) : member.data;
        crcs[i] = member.declared_crc32.value_or(
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(member.data.data()),
                                             static_cast<uInt>(member.data.size()))));
        any_zip64 = any_zip64 || member.zip64;
    }
    auto size_of = [&](std::size_t i) {
        return members[i].declared_size.value_or(members[i].data.size());
    };
    auto timestamp = [](const RawMember& member, std::string* extra) {
        if (member.mtime) {
            put_le(extra, 0x5455, 2);
            put_le(extra, 5, 2);
            put_le(extra, 1, 1);  // the modification time alone
            put_le(extra, *member.mtime, 4);
        }
    };
    // The fields that both headers share, from "version needed" to the sizes.
    auto common = [&](std::size_t i, std::string* out) {
        const RawMember& member = members[i];
        put_le(out, member.zip64 ? 45 : 20, 2);
        put_le(out, 0, 2);  // flags
        put_le(out, member.deflated ? 8 : 0, 2);
        put_le(out, 0, 2);     // DOS time: midnight
        put_le(out, 0x21, 2);  // DOS date: 1 January 1980
        put_le(out, crcs[i], 4);
        put_le(out, member.zip64 ? max32 : stored[i].size(), 4);
        put_le(out, member.zip64 ? max32 : size_of(i), 4);
    };

    for (std::size_t i = 0; i < members.size(); ++i) {
        const RawMember& member = members[i];
        if (member.local_header_of >= 0) {
            zip.local_positions.push_back(zip.local_positions.at(member.local_header_of));
            zip.data_positions.push_back(zip.data_positions.at(member.local_header_of));
            continue;
        }
        std::string extra;
        if (member.zip64) {
            put_le(&extra, 1, 2);
            put_le(&extra, 16, 2);
            put_le(&extra, size_of(i), 8);
            put_le(&extra, stored[i].size(), 8);
        }
        timestamp(member, &extra);
        zip.local_positions.push_back(zip.bytes.size());
        put_le(&zip.bytes, 0x04034b50, 4);
        common(i, &zip.bytes);
        put_le(&zip.bytes, member.name.size(), 2);
        put_le(&zip.bytes, extra.size(), 2);
        zip.bytes += member.name + extra;
        zip.data_positions.push_back(zip.bytes.size());
        zip.bytes += stored[i];
    }

    std::vector<std::size_t> order = central_order;
    if (order.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            order.push_back(i);
        }
    }
    zip.directory_position = zip.bytes.size();
    for (const std::size_t i : order) {
        const RawMember& member = members[i];
        std::string extra;
        if (member.zip64) {
            put_le(&extra, 1, 2);
            put_le(&extra, 24, 2);
            put_le(&extra, size_of(i), 8);
            put_le(&extra, stored[i].size(), 8);
            put_le(&extra, zip.local_positions[i], 8);
        }
        timestamp(member, &extra);
        put_le(&zip.bytes, 0x02014b50, 4);
        put_le(&zip.bytes, member.made_by << 8 | 30, 2);
        common(i, &zip.bytes);
        put_le(&zip.bytes, member.name.size(), 2);
        put_le(&zip.bytes, extra.size(), 2);
        put_le(&zip.bytes, 0, 2);  // comment
        put_le(&zip.bytes, 0, 2);  // disk
        put_le(&zip.bytes, 0, 2);  // internal attributes
        put_le(&zip.bytes, static_cast<std::uint64_t>(member.mode) << 16, 4);
        put_le(&zip.bytes, member.zip64 ? max32 : zip.local_positions[i], 4);
        zip.bytes += member.name + extra;
    }
    const std::uint64_t directory_size = zip.bytes.size() - zip.directory_position;
    zip.end_position = zip.bytes.size();
    if (any_zip64) {
        put_le(&zip.bytes, 0x06064b50, 4);
        put_le(&zip.bytes, 44, 8);
        put_le(&zip.bytes, 3 << 8 | 45, 2);
        put_le(&zip.bytes, 45, 2);
        put_le(&zip.bytes, 0, 4);  // this disk
        put_le(&zip.bytes, 0, 4);  // the directory's disk
        put_le(&zip.bytes, order.size(), 8);
        put_le(&zip.bytes, order.size(), 8);
        put_le(&zip.bytes, directory_size, 8);
        put_le(&zip.bytes, zip.directory_position, 8);
        put_le(&zip.bytes, 0x07064b50, 4);
        put_le(&zip.bytes, 0, 4);
        put_le(&zip.bytes, zip.end_position, 8);
        put_le(&zip.bytes, 1, 4);  // disks
    }
    put_le(&zip.bytes, 0x06054b50, 4);
    put_le(&zip.bytes, 0, 2);
    put_le(&zip.bytes, 0, 2);
    put_le(&zip.bytes, order.size(), 2);
    put_le(&zip.bytes, order.size(), 2);
    put_le(&zip.bytes, directory_size, 4);
    put_le(&zip.bytes, zip.directory_position, 4);
    put_le(&zip.bytes, 0, 2);  // comment
    return zip;
}

namespace {

void list_tree(const std::string& root, const std::string& relative, const std::string& skipped,
               bool times, std::string* out) {
    const std::string directory = relative.empty() ? root : root + "/" + relative;
    std::vector<std::string> names;
    if (DIR* listing = opendir(directory.c_str())) {
        while (const struct dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && !(relative.empty() && name == skipped)) {
                names.push_back(name);
            }
        }
        closedir(listing);
    } else {
        *out += relative + ": cannot be listed\n";
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat info;
        if (lstat(full.c_str(), &info) != 0) {
            *out += path + ": gone\n";
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(full.c_str(), target, sizeof target);
            *out += path + " -> " + std::string(target, length > 0 ? length : 0) + "\n";
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        const std::string time = times ? " @" + std::to_string(info.st_mtim.tv_sec) + "." +
                                             std::to_string(info.st_mtim.tv_nsec)
                                       : "";
        if (S_ISDIR(info.st_mode)) {
            *out += path + "/ " + mode + time + "\n";
            list_tree(root, path, skipped, times, out);
        } else if (S_ISREG(info.st_mode)) {
            *out += path + " " + mode + time + " = " + read_file(full) + "\n";
        } else {
            *out += path + " " + mode + time + " special\n";
        }
    }
}

}  // namespace

std::string tree_listing(const std::string& root, const std::string& skipped, bool times) {
    std::string out;
    list_tree(root, "", skipped, times, &out);
    return out;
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

int run_in_child(int (*function)(const std::string&), const std::string& argument) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        _exit(function(argument));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string varied_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 2463534242u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
    return bytes;
}
