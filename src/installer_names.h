// Names under which the installer's things are found: the members of the
// shipped payload, the agent archive in the run's directory and the layout of
// the per-user agent cache. tools/make-installer, the tests and other releases
// of the bootstrap agree on them, so they stay together in this one header,
// which every layer may include. One executable serves one release and one
// platform; a build for another one changes only this file (or the
// QZ_RELEASE_LABEL / QZ_PLATFORM_TAG compile definitions, given alike to every
// translation unit).
//
// Every name is a compile-time constant: no other file can read one before it
// is initialised, whatever the order of static initialisation.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#ifndef QZ_RELEASE_LABEL
#define QZ_RELEASE_LABEL "L2031c"
#endif
#ifndef QZ_PLATFORM_TAG
#define QZ_PLATFORM_TAG "tuxamd64"
#endif

/// The texts of `parts` one after another, zero-terminated, computed at
/// compile time: `join_names("a", "/", "b").data()` is "a/b".
template <std::size_t... Sizes>
constexpr std::array<char, (Sizes + ... + 1) - sizeof...(Sizes)> join_names(
    const char (&... parts)[Sizes]) {
    std::array<char, (Sizes + ... + 1) - sizeof...(Sizes)> joined{};
    std::size_t at = 0;
    for (const char* part : {static_cast<const char*>(parts)...}) {
        while (*part != '\0') {
            joined[at++] = *part++;
        }
    }
    return joined;
}

/// Inserted between a directory and a name when paths are joined.
inline constexpr char path_separator[] = "/";
/// The release this executable installs for; selects the cache subtree.
inline constexpr char release_label[] = QZ_RELEASE_LABEL;
/// The platform directory name within the cache.
inline constexpr char platform_tag[] = QZ_PLATFORM_TAG;
static_assert(sizeof release_label > 1 && sizeof platform_tag > 1,
              "an empty release label or platform tag would merge two cache levels");

/// File name of the install-agent archive in the work directory.
inline constexpr char agent_archive_name[] = "InstallAgent.zip";
/// A payload member named prefix + anything + suffix (case matters), such as
/// "InstallAgent_L2031c_tuxamd64.zip", is also taken for a carried agent.
inline constexpr char local_archive_prefix[] = "InstallAgent_";
inline constexpr char local_archive_suffix[] = ".zip";

/// True when `name` is taken for a carried install-agent archive: exactly
/// "InstallAgent.zip", or a name that begins with "InstallAgent_" and ends in
/// ".zip" (case matters) and holds no "/". The one rule for both the payload's
/// member names (a member in a subdirectory, such as "InstallAgent_d/f.zip",
/// is not unpacked into the work directory's top, where provisioning looks)
/// and the names provisioning finds there.
constexpr bool is_carried_agent_name(std::string_view name) {
    const std::string_view prefix = local_archive_prefix;
    const std::string_view suffix = local_archive_suffix;
    if (name == agent_archive_name) {
        return true;
    }
    return name.size() >= prefix.size() + suffix.size() &&
           name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix &&
           name.find('/') == std::string_view::npos;
}
/// Payload member that holds the install-agent URL.
inline constexpr char url_file_name[] = "installAgentURL.txt";
/// Payload member handed to the agent as its bundle.
inline constexpr char bundle_file_name[] = "bundle.zip";
/// The vendor's minisign public key, carried by installers that only run
/// an agent signed with it.
inline constexpr char agent_key_file_name[] = "installAgentKey.pub";
/// The signature of the agent that was current when the installer was made,
/// carried beside the key: no agent signed earlier than it is accepted.
inline constexpr char carried_signature_file_name[] = "installAgentSignature.minisig";
/// The agent's entry script, at the top of its archive.
inline constexpr char agent_entry_name[] = "install";

namespace installer_names_detail {
inline constexpr auto cache_root =
    join_names(".veltra", path_separator, "app_installer_cache", path_separator, release_label,
               path_separator, platform_tag, path_separator);
}  // namespace installer_names_detail

/// The per-user cache root relative to the home base, with one trailing
/// separator and none leading.
inline constexpr const char* cache_root_relative_path = installer_names_detail::cache_root.data();
/// Directory inside the cache root that holds the unpacked agent.
inline constexpr char agent_directory_name[] = "installagent";
/// File name of the entity-tag record in the cache root.
inline constexpr char entity_tag_file_name[] = ".validatestring";
/// File name, in the cache root, of the newest signing time that runs have
/// accepted per key and signed file name: no agent signed earlier is taken
/// again, whatever becomes of the record.
inline constexpr char signing_floor_file_name[] = ".signingfloor";
/// The lock file that a run holds while it raises the signing floor.
inline constexpr char signing_floor_lock_file_name[] = ".signingfloor.lock";
/// Appended to the name of a file in the cache root (the record, the signing
/// floor) for its replacement, written beside it (mkostemp's template) and
/// renamed over it, so that a reader never sees half a file.
inline constexpr char replacement_file_suffix[] = ".XXXXXX";
/// The lock file in the cache root: mode 0600, so that only its owner can
/// open it and therefore lock it.
inline constexpr char cache_lock_file_name[] = ".lock";
/// Start of the names of the private directories in the cache root in which
/// a new agent is unpacked before it takes the cached agent's place; what a
/// run that ended half-way left under such a name is removed.
inline constexpr auto staging_directory_prefix = join_names(".", agent_directory_name, "-");
