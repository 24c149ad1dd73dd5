/*
 * Settles where the per-user agent cache lies and looks into it for an agent. Opening goes from
 * the home base down to the cache levels below it, the second step working from the directory that
 * the first returned; a refusal is only traced, and the caller gets nothing. The completeness test
 * works relative to the opened root's descriptor and changes nothing on disk.
 */
#include "agent/cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/path.h"
#include "host/trace.h"
#include "installer_names.h"
#include "shown_text.h"

namespace {

const mode_t cache_directory_mode = 0700;
/// The home base when HOME is unset or empty.
constexpr char fallback_home[] = "/tmp";

}  // namespace

std::string home_base_directory() {
    const char* home = getenv("HOME");
    return (home != nullptr && home[0] != '\0') ? home : fallback_home;
}

std::optional<TrustedDirectory> open_agent_cache() {
    // Never empty, since an empty HOME gives /tmp, so base[0] below is a real character.
    const std::string base = home_base_directory();
    // A relative HOME would put the cache wherever the run happens to start.
    if (base[0] != '/') {
        trace("cache: not used: the home base " + shown_text(base) + " is not an absolute path");
        return std::nullopt;
    }
    Distrust why;
    const std::optional<TrustedDirectory> home = open_trusted_directory(base, &why);
    if (!home) {
        trace("cache: not used: the home base " + shown_text(base) +
              " is refused: " + describe(why, base));
        return std::nullopt;
    }
    std::optional<TrustedDirectory> cache =
        open_trusted_descendant(*home, cache_root_relative_path, cache_directory_mode, &why);
    trace(cache ? "cache: using " + shown_text(cache->path()) + " under the home base " +
                      shown_text(base)
                : "cache: not used: a level below the home base " + shown_text(base) +
                      " is refused: " + describe(why, base));
    return cache;
}

bool holds_complete_agent(const TrustedDirectory& cache_root) {
    struct stat info;
    // AT_SYMLINK_NOFOLLOW covers only the last component of a path, so the directory needs this
    // test of its own before the entry below it is looked up.
    if (fstatat(cache_root.fd(), agent_directory_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return false;
    }
    const std::string entry = join_path(agent_directory_name, agent_entry_name);
    return fstatat(cache_root.fd(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

std::string agent_entry_path(const std::string& directory) {
    return join_path(directory, agent_entry_name);
}
