// Unpacks the input as the bootstrap unpacks its payload and the agent's
// archive: it is put in a memory file (so that the reader gets a real
// descriptor), its directory read, and unpack_zip() writes into a scratch
// directory that lies three levels down in a private temporary directory.
// Whatever the input, nothing beside the scratch directory may change: a
// name or link that led up to three levels out of it would land among what
// is watched (a marker file and the directories on the way), and
// unpack_zip() may never write more file data than the directory declares.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/tree_removal.h"
#include "zip/zip_directory.h"
#include "zip/zip_unpack.h"

namespace {

constexpr char marker_text[] = "outside the scratch directory\n";

void fail(const char* what) {
    std::fprintf(stderr, "zip_unpack_fuzz: %s\n", what);
    abort();
}

/// root/marker, root/a/b/scratch; made once for the process, removed at its
/// exit.
struct Place {
    std::string root;
    /// root/a/b, where the scratch directory is made for each input.
    int parent = -1;
    struct stat marker {};
};

Place* place = nullptr;

void remove_place() {
    if (place != nullptr) {
        const Descriptor top(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        remove_tree(top.get(), place->root.substr(1));
    }
}

Place& the_place() {
    if (place != nullptr) {
        return *place;
    }
    place = new Place;
    char name[] = "/tmp/zip_unpack_fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        fail("no temporary directory");
    }
    place->root = name;
    const std::string marker = place->root + "/marker";
    const Descriptor file(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file || write_all(file.get(), marker_text, std::strlen(marker_text)) != 0 ||
        mkdir((place->root + "/a").c_str(), 0755) != 0 ||
        mkdir((place->root + "/a/b").c_str(), 0755) != 0 ||
        lstat(marker.c_str(), &place->marker) != 0) {
        fail("the temporary directory cannot be laid out");
    }
    place->parent = open((place->root + "/a/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (place->parent < 0) {
        fail("the scratch directory's parent cannot be opened");
    }
    atexit(remove_place);
    return *place;
}

/// The names in `directory`, sorted; "?" when it is no directory.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    struct stat info;
    if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return {"?"};
    }
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return {"?"};
    }
    while (const struct dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

void check_outside(const Place& at) {
    if (names_in(at.root) != std::vector<std::string>{"a", "marker"} ||
        names_in(at.root + "/a") != std::vector<std::string>{"b"} ||
        names_in(at.root + "/a/b") != std::vector<std::string>{"scratch"}) {
        fail("something was made or removed outside the scratch directory");
    }
    struct stat now;
    char content[sizeof marker_text] = {};
    const Descriptor marker(open((at.root + "/marker").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!marker || fstat(marker.get(), &now) != 0 || now.st_ino != at.marker.st_ino ||
        now.st_mode != at.marker.st_mode || now.st_size != at.marker.st_size ||
        now.st_mtim.tv_sec != at.marker.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != at.marker.st_mtim.tv_nsec ||
        read(marker.get(), content, sizeof content) != static_cast<ssize_t>(sizeof content - 1) ||
        std::strcmp(content, marker_text) != 0) {
        fail("the marker outside the scratch directory changed");
    }
}

/// Gives the owner every permission on each directory below `fd`, without
/// following links, so that remove_tree() can empty what an archive made
/// unwritable (it need not when root).
void make_removable(int fd) {
    const int listing_fd = dup(fd);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return;
    }
    std::vector<std::string> directories;
    while (const struct dirent* entry = readdir(listing)) {
        struct stat info;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            directories.push_back(entry->d_name);
        }
    }
    closedir(listing);
    for (const std::string& name : directories) {
        fchmodat(fd, name.c_str(), 0700, 0);
        const Descriptor below(
            openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below) {
            make_removable(below.get());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& at = the_place();
    const Descriptor archive(memfd_create("zip-unpack-fuzz", MFD_CLOEXEC));
    if (!archive || write_all(archive.get(), data, size) != 0) {
        fail("the input cannot be put in a memory file");
    }
    const ZipDirectory directory = read_zip_directory(archive.get());

    if (mkdirat(at.parent, "scratch", 0700) != 0) {
        fail("the scratch directory cannot be made");
    }
    UnpackResult result;
    {
        const Descriptor scratch(
            openat(at.parent, "scratch", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!scratch) {
            fail("the scratch directory cannot be opened");
        }
        result = unpack_zip(archive.get(), directory, scratch.get());
        fchmod(scratch.get(), 0700);
        make_removable(scratch.get());
    }
    check_outside(at);
    if (result.written > directory.totals.bytes) {
        fail("more file data written than the directory declares");
    }
    if (directory.verdict != ZipVerdict::complete && result.end != UnpackEnd::damaged) {
        fail("an incomplete directory was not refused");
    }
    if ((result.end == UnpackEnd::unpacked) != result.reason.empty()) {
        fail("a reason given for an unpacked archive, or none for a failure");
    }
    if (!remove_tree(at.parent, "scratch")) {
        fail("the scratch directory cannot be removed");
    }
    return 0;
}
