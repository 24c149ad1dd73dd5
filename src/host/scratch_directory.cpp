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
#include "host/trace.h"
#include "host/tree_removal.h"
#include "host/trusted_directory.h"
#include "shown_text.h"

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

std::string usable_scratch_parent(const std::string& candidate, Distrust* why) {
    if (candidate.empty() || candidate[0] != '/') {
        if (why != nullptr) {
            *why = Distrust{Distrust::Rule::not_absolute, candidate, 0};
        }
        return std::string();
    }
    // Checked from "/" down, as the agent cache is: a directory of ours under
    // a parent that another user can rename would be theirs to swap.
    const std::optional<TrustedDirectory> directory = open_trusted_directory(candidate, why);
    return directory ? directory->path() : std::string();
}

ScratchDirectory::ScratchDirectory(bool needs_execution) {
    const std::string template_path = scratch_template;
    const std::string default_parent = template_path.substr(0, template_path.rfind('/'));
    const char* requested = getenv(scratch_parent_variable);
    const std::string requested_text = requested != nullptr ? requested : "";
    std::vector<std::string> places;
    Distrust refused;
    const std::string chosen = usable_scratch_parent(requested_text, &refused);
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
    // Said only when a message names the place used instead; a user who set
    // TMPDIR would otherwise be told to set TMPDIR.
    const std::string refusal_start = std::string(scratch_parent_variable) + " (" +
                                      shown_text(requested_text) + ") was not used: ";
    if (!requested_text.empty() && chosen.empty()) {
        tmpdir_refusal_ = refusal_start + describe(refused, "it") + ".";
    }
    trace(requested_text.empty() ? std::string("scratch: TMPDIR unset or empty; /tmp")
          : chosen.empty()       ? "scratch: " + tmpdir_refusal_
                           : "scratch: TMPDIR (" + shown_text(requested_text) + ") taken as " +
                                 shown_text(chosen));
    const auto note_passed_over = [&](const std::string& place, const std::string& why) {
        if (place == chosen && !chosen.empty()) {
            tmpdir_refusal_ = refusal_start + why + ".";
        }
    };
    const auto used = [&](const std::string& place) {
        if (place == chosen && !chosen.empty()) {
            tmpdir_refusal_.clear();
        }
        trace("scratch: made " + shown_text(path_) +
              (needs_execution ? " (programs will run from it)" : ""));
    };

    if (needs_execution) {
        bool all_noexec = !places.empty();
        for (const std::string& place : places) {
            if (!allows_execution(place)) {
                note_passed_over(place, "it does not allow running programs (noexec)");
                trace("scratch: " + shown_text(place) +
                      " passed over: it does not allow running programs (noexec), which the "
                      "agent needs");
                continue;
            }
            all_noexec = false;
            parent_ = place;
            path_ = make_directory_in(place);
            if (!path_.empty()) {
                used(place);
                return;
            }
            note_passed_over(place, "no directory could be made there");
        }
        // Only noexec stands in the way: the second standard place is tried,
        // but not for a /tmp that is full, read-only or untrusted, which it
        // would hide.
        const std::string second = usable_scratch_parent(second_scratch_parent);
        if (all_noexec) {
            trace(std::string("scratch: ") + second_scratch_parent +
                  (second.empty()              ? " cannot be trusted either"
                   : !allows_execution(second) ? " does not allow running programs either"
                                               : " tried instead"));
        }
        if (all_noexec && !second.empty() && allows_execution(second)) {
            parent_ = second;
            path_ = make_directory_in(second);
            if (!path_.empty()) {
                used(second);
                return;
            }
        }
    }
    for (const std::string& place : places) {
        parent_ = place;
        path_ = make_directory_in(place);
        if (!path_.empty()) {
            used(place);
            return;
        }
        note_passed_over(place, "no directory could be made there");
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
