#include "host/scratch_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "host/file.h"
#include "host/path.h"
#include "host/tree_removal.h"
#include "host/trusted_directory.h"

namespace {

/// The run's private directory: its default parent and mkdtemp()'s template.
constexpr char scratch_template[] = "/tmp/qzXXXXXX";

/// The variable that names where temporary files go, as for every POSIX tool.
const char* const scratch_parent_variable = "TMPDIR";
/// The other standard place for temporary files (the FHS), tried when the
/// run must start programs and /tmp does not allow that, as hardened
/// systems often mount /tmp alone.
const char* const second_scratch_parent = "/var/tmp";

/// mkdtemp() of the template's last component in `parent`; "" on failure.
std::string make_directory_in(const std::string& parent) {
    const std::string template_path = scratch_template;
    const std::string name = template_path.substr(template_path.rfind('/') + 1);
    std::string path = join_path(parent, name);
    if (mkdtemp(&path[0]) == nullptr) {
        return std::string();
    }
    return path;
}

bool allows_execution(const std::string& directory) {
    struct statvfs file_system;
    return statvfs(directory.c_str(), &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) == 0;
}

}  // namespace

std::string usable_scratch_parent(const std::string& candidate) {
    if (candidate.empty() || candidate[0] != '/') {
        return std::string();
    }
    // Checked from "/" down, as the agent cache is: a directory of ours under
    // a parent that another user can rename would be theirs to swap.
    const std::optional<TrustedDirectory> directory = open_trusted_directory(candidate);
    return directory ? directory->path() : std::string();
}

ScratchDirectory::ScratchDirectory(bool needs_execution) {
    const std::string template_path = scratch_template;
    const std::string default_parent = template_path.substr(0, template_path.rfind('/'));
    const char* requested = getenv(scratch_parent_variable);
    std::vector<std::string> places;
    const std::string chosen = usable_scratch_parent(requested != nullptr ? requested : "");
    if (!chosen.empty()) {
        places.push_back(chosen);
    }
    // /tmp is judged as every other place: one that is not sticky, or that
    // another user owns, lets them swap what we put there (the agent archive
    // between its check and its unpacking, say).
    if (!usable_scratch_parent(default_parent).empty()) {
        places.push_back(default_parent);
    }
    // Named in the message when no place will do.
    parent_ = default_parent;

    if (needs_execution) {
        bool all_noexec = !places.empty();
        for (const std::string& place : places) {
            if (!allows_execution(place)) {
                continue;
            }
            all_noexec = false;
            parent_ = place;
            path_ = make_directory_in(place);
            if (!path_.empty()) {
                return;
            }
        }
        // Only noexec stands in the way: the second standard place is tried,
        // but not for a /tmp that is full, read-only or untrusted, which it
        // would hide.
        const std::string second = usable_scratch_parent(second_scratch_parent);
        if (all_noexec && !second.empty() && allows_execution(second)) {
            parent_ = second;
            path_ = make_directory_in(second);
            if (!path_.empty()) {
                return;
            }
        }
    }
    for (const std::string& place : places) {
        parent_ = place;
        path_ = make_directory_in(place);
        if (!path_.empty()) {
            return;
        }
    }
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) {
        return;
    }
    const Descriptor parent(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) {
        remove_tree(parent.get(), path_.substr(path_.rfind('/') + 1));
    }
}
