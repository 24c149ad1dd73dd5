// make-installer-tool: the binary work of tools/make-installer, which keeps
// the command line, the refusals and the staging. Each subcommand reads one
// of the installer's formats with the bootstrap's own code (the ELF image's
// end, minisign keys and signatures, the payload's ZIP records and data) or
// writes an installer, and answers on standard output for the script to act
// on; `shown` escapes text for the script to print. Every verdict about what
// an archive or an installer holds is the bootstrap's own: the same reader,
// the same unpacking code, the same rule for a carried agent. Exit status 0
// answered, 1 for a failure the script reports as it is (on standard error),
// 2 for a wrong command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "agent/agent_signature.h"
#include "download/signature.h"
#include "host/executable.h"
#include "host/file.h"
#include "installer_names.h"
#include "payload/payload.h"
#include "shown_text.h"
#include "zip/zip_directory.h"
#include "zip/zip_format.h"
#include "zip/zip_unpack.h"
#include "zip_listing.h"
#include "zip_relocation.h"

namespace {

Descriptor open_file(const char* path) {
    return Descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

/// The whole of a small regular file, or nullopt when it is not one or is
/// larger than `limit`.
std::optional<std::string> read_small_file(const char* path, std::size_t limit) {
    const Descriptor file = open_regular_file(AT_FDCWD, path);
    std::string text;
    if (!file || !read_up_to(file.get(), limit + 1, &text) || text.size() > limit) {
        return std::nullopt;
    }
    return text;
}

/// A public key file exactly as minisign writes it: two lines, each ending
/// in one line feed. The bootstrap also takes CRLF and trailing empty lines;
/// a builder that ships such a file would be shipping an edited key.
std::optional<PublicKey> read_minisign_key(const char* path) {
    const auto text = read_small_file(path, max_public_key_file_size);
    if (!text || text->find('\r') != std::string::npos || text->empty() || text->back() != '\n' ||
        text->find("\n\n") != std::string::npos) {
        return std::nullopt;
    }
    return parse_public_key(*text);
}

/// What follows the ELF image of the file open at `fd`, said in one word
/// and perhaps a number:
///   complete          a ZIP archive whose end record ends the file and whose
///                     offsets count from byte 0 (read_zip_directory)
///   no-payload        nothing, or something that is no ZIP archive
///   short N           the file ends at least N bytes before the image or a
///                     member's data would
///   directory-cut     every member's data is there, but not the directory
///                     that ends an archive
/// The walk over the local headers relies on what make-installer writes:
/// each member's data follows its header at once, without data descriptors.
std::string payload_layout(int fd) {
    struct stat info;
    const std::uint64_t image_end = elf_image_end(fd);
    if (image_end == 0 || fstat(fd, &info) != 0) {
        return "no-payload";
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (image_end > size) {
        return "short " + std::to_string(image_end - size);
    }
    // An installer's offsets count from byte 0. An archive whose offsets
    // count from somewhere later is one stored inside the payload (the
    // carried agent) whose end record the cut has made the file's last bytes.
    const ZipDirectory directory = read_zip_directory(fd);
    if (directory.verdict == ZipVerdict::complete && directory.prefix_bytes == 0) {
        return "complete";
    }
    std::uint64_t at = image_end;
    bool any_member = false;
    while (true) {
        unsigned char header[zip::local_size];
        if (size - at < 4) {
            return any_member ? "directory-cut" : "no-payload";
        }
        const ssize_t got = pread(fd, header, sizeof header, static_cast<off_t>(at));
        if (got < 4) {
            return any_member ? "directory-cut" : "no-payload";
        }
        const std::uint64_t signature = zip::get(header, 4);
        if (signature == zip::central_signature && any_member) {
            return "directory-cut";
        }
        if (signature != zip::local_signature) {
            return any_member ? "directory-cut" : "no-payload";
        }
        if (static_cast<std::uint64_t>(got) < zip::local_size) {
            return "short " + std::to_string(at + zip::local_size - size);
        }
        any_member = true;
        const std::uint64_t names = zip::get(header + 26, 2) + zip::get(header + 28, 2);
        std::uint64_t compressed = zip::get(header + 18, 4);
        const std::uint64_t data = at + zip::local_size + names;
        if (data > size) {
            return "short " + std::to_string(data - size);
        }
        if (compressed == zip::max32) {
            // The ZIP64 extra field holds the sizes: uncompressed, then compressed.
            std::string extra(zip::get(header + 28, 2), '\0');
            pread(fd, extra.data(), extra.size(),
                  static_cast<off_t>(at + zip::local_size + zip::get(header + 26, 2)));
            for (std::size_t field = 0; field + 4 <= extra.size();) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(extra.data()) + field;
                if (zip::get(bytes, 2) == zip::zip64_extra_id && zip::get(bytes + 2, 2) >= 16 &&
                    field + 20 <= extra.size()) {
                    compressed = zip::get(bytes + 12, 8);
                    break;
                }
                field += 4 + zip::get(bytes + 2, 2);
            }
        }
        if (compressed > size || data > size - compressed) {
            return "short " + std::to_string(data + compressed - size);
        }
        at = data + compressed;
    }
}

int usage() {
    std::fputs(
        "usage: make-installer-tool elf-end FILE | key-id KEY | signature KEY SIGNATURE [URL"
        " [AGENT]] | layout INSTALLER | members INSTALLER | agent-entry AGENT |"
        " write BOOTSTRAP PAYLOAD OUTPUT | shown\n",
        stderr);
    return 2;
}

int elf_end_command(const char* path) {
    const Descriptor file = open_file(path);
    const std::uint64_t end = file ? elf_image_end(file.get()) : 0;
    if (end == 0) {
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(end));
    return 0;
}

int key_id_command(const char* path) {
    const auto key = read_minisign_key(path);
    if (!key) {
        return 1;
    }
    std::printf("%s\n", key_id_hex(key->key_id).c_str());
    return 0;
}

/// Prints "ok <timestamp>", or one word for what is wrong: "malformed",
/// "key" (the key file), "legacy", "wrong-key <id>", "comment" (the global
/// signature fails), "no-timestamp". With `url` (else null), also what a run
/// requires of the signature's "file:": "no-file <name>", or "wrong-file
/// <signed name><TAB><name>", where <name> is the URL's last path segment as
/// a run reads it (served_file_name()). With `agent` (else null), also
/// "agent-mismatch" when the signature does not hold over that file.
int signature_command(const char* key_path, const char* signature_path, const char* url,
                      const char* agent) {
    const auto key = read_minisign_key(key_path);
    if (!key) {
        std::puts("key");
        return 0;
    }
    const auto text = read_small_file(signature_path, max_signature_file_size);
    const auto signature = text ? parse_signature(*text) : std::nullopt;
    const TrustedCommentFields fields =
        signature ? parse_trusted_comment(signature->trusted_comment) : TrustedCommentFields{};
    const std::string asked = url != nullptr ? served_file_name(url) : std::string();
    if (!signature) {
        std::puts("malformed");
    } else if (signature->algorithm != SignatureAlgorithm::prehashed) {
        std::puts("legacy");
    } else if (signature->key_id != key->key_id) {
        std::printf("wrong-key %s\n", key_id_hex(signature->key_id).c_str());
    } else if (!trusted_comment_verifies(*signature, *key)) {
        std::puts("comment");
    } else if (!fields.timestamp) {
        std::puts("no-timestamp");
    } else if (url != nullptr && !fields.file) {
        std::printf("no-file %s\n", asked.c_str());
    } else if (url != nullptr && *fields.file != asked) {
        std::printf("wrong-file %s\t%s\n", fields.file->c_str(), asked.c_str());
    } else if (agent != nullptr && verify_file(agent, *signature, *key) != Verification::ok) {
        std::puts("agent-mismatch");
    } else {
        std::printf("ok %llu\n", static_cast<unsigned long long>(*fields.timestamp));
    }
    return 0;
}

int layout_command(const char* path) {
    const Descriptor file = open_file(path);
    if (!file) {
        std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::printf("%s\n", payload_layout(file.get()).c_str());
    return 0;
}

/// The central directory of the ZIP archive at `path` when it is complete;
/// nothing after saying why on standard error.
std::optional<ZipDirectory> complete_directory_of(const char* path) {
    const Descriptor file = open_file(path);
    if (!file) {
        std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
        return std::nullopt;
    }
    ZipDirectory directory = read_zip_directory(file.get());
    if (directory.verdict != ZipVerdict::complete) {
        std::fprintf(stderr, "%s\n", directory.reason.c_str());
        return std::nullopt;
    }
    return directory;
}

/// Whether the agent archive at `path` holds the entry script the bootstrap
/// starts, at its top, as a regular file: "regular", "missing", or
/// "not-regular" (a link, or another kind of file, stored with a Unix mode),
/// which a run refuses after unpacking it.
int agent_entry_command(const char* path) {
    const std::optional<ZipDirectory> directory = complete_directory_of(path);
    if (!directory) {
        return 1;
    }
    const char* verdict = "missing";
    for (const ZipMemberEntry& entry : directory->members) {
        if (entry.name != agent_entry_name) {
            continue;
        }
        const unsigned type = (entry.external_attributes >> 16) & S_IFMT;
        const bool regular = entry.made_by != zip::made_on_unix || type == 0 || S_ISREG(type);
        verdict = regular ? "regular" : "not-regular";
    }
    std::printf("%s\n", verdict);
    return 0;
}

/// The installer at `path` as the bootstrap takes its own payload
/// (inspect_payload()): open, its directory complete, its archive beginning
/// where the ELF image ends, and which member is its carried agent; nothing
/// after saying why on standard error.
std::optional<PayloadFacts> payload_of(const char* path) {
    PayloadFacts facts;
    // The run's message says only that the installer is damaged; the tool
    // says why, from what inspect_payload() left in `facts`.
    if (inspect_payload(path, &facts, [](const std::string&, bool) {}) == PayloadResult::unpacked) {
        return facts;
    }
    if (!facts.file) {
        std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
    } else if (facts.directory.verdict != ZipVerdict::complete) {
        std::fprintf(stderr, "%s\n", facts.directory.reason.c_str());
    } else {
        std::fputs("its ZIP archive does not begin where the bootstrap ends\n", stderr);
    }
    return std::nullopt;
}

/// One "member:" line per member of the installer's payload, in directory
/// order, its name shown_text() (a line feed in it would otherwise print
/// lines of its own, such as a forged "agent: carried"), the method by name
/// where it is one a payload uses; then "agent: carried" or "agent: not
/// carried": whether the bootstrap finds a carried agent in it, by its own
/// code (inspect_payload(), which applies is_carried_agent_name()).
int members_command(const char* path) {
    const std::optional<PayloadFacts> facts = payload_of(path);
    if (!facts) {
        return 1;
    }
    const ZipDirectory& directory = facts->directory;
    const std::optional<std::vector<MemberCodes>> codes =
        read_member_codes(facts->file.get(), directory);
    if (!codes) {
        std::fprintf(stderr, "the ZIP directory of %s changed while it was read\n", path);
        return 1;
    }
    for (std::size_t index = 0; index < directory.members.size(); ++index) {
        const ZipMemberEntry& entry = directory.members[index];
        const MemberCodes& code = (*codes)[index];
        const std::string method = code.method == 0   ? "stored"
                                   : code.method == 8 ? "deflated"
                                                      : "method-" + std::to_string(code.method);
        std::printf("member: %s size=%llu compressed=%llu method=%s crc32=%08x\n",
                    shown_text(entry.name).c_str(),
                    static_cast<unsigned long long>(entry.uncompressed_size),
                    static_cast<unsigned long long>(entry.compressed_size), method.c_str(),
                    static_cast<unsigned>(code.crc32));
    }
    std::printf("agent: %s\n", facts->carried_agent.empty() ? "not carried" : "carried");
    return 0;
}

/// Reads every member's data of the archive open as `fd`, whose directory
/// is `directory`, as a run unpacks it, writing nothing: 0 when all of it
/// is whole, 1 after saying on standard error what is not.
int test_members(int fd, const ZipDirectory& directory) {
    const UnpackResult read =
        read_zip(fd, directory, [](const ZipMemberEntry&, const void*, std::size_t) { return 0; });
    if (read.end != UnpackEnd::unpacked) {
        std::fprintf(stderr, "%s\n", read.reason.c_str());
        return 1;
    }
    return 0;
}

/// Whether the file at `path` is a whole ZIP archive with members: its
/// directory complete (read_zip_directory()) and every member's data read
/// back whole, CRC-32 checked, as the bootstrap reads an archive it unpacks.
/// 0 when it is; 1 after saying why not on standard error.
int test_archive_command(const char* path) {
    const std::optional<ZipDirectory> directory = complete_directory_of(path);
    if (!directory) {
        return 1;
    }
    if (directory->members.empty()) {
        std::fputs("the archive holds no member\n", stderr);
        return 1;
    }
    const Descriptor file = open_file(path);
    return file ? test_members(file.get(), *directory) : 1;
}

/// Whether the payload of the installer at `path` is whole as the bootstrap
/// takes it (payload_of()), every member's data read back as a run unpacks
/// them: 0 when it is; 1 after saying why not on standard error, in a few
/// words, an outside name in them shown_text().
int test_payload_command(const char* path) {
    const std::optional<PayloadFacts> facts = payload_of(path);
    return facts ? test_members(facts->file.get(), facts->directory) : 1;
}

/// The most that `member` writes: an installer's URL, key and signature
/// files are a few hundred bytes.
constexpr std::uint64_t member_limit = 64 * 1024;

/// Writes the data of the payload member `name` of the installer at `path`
/// to standard output, read as a run unpacks it, CRC-32 checked: 0 when
/// written, 3 when the payload has no regular file of that name (nothing
/// said), 1 after saying on standard error why not (a damaged payload, a
/// member over member_limit, standard output closed).
int member_command(const char* path, const char* name) {
    const std::optional<PayloadFacts> facts = payload_of(path);
    if (!facts) {
        return 1;
    }
    const std::vector<ZipMemberEntry>& members = facts->directory.members;
    const auto found =
        std::find_if(members.begin(), members.end(),
                     [&](const ZipMemberEntry& entry) { return entry.name == name; });
    if (found == members.end()) {
        return 3;
    }
    if (found->uncompressed_size > member_limit) {
        std::fprintf(stderr, "%s is larger than %llu bytes\n", shown_text(name).c_str(),
                     static_cast<unsigned long long>(member_limit));
        return 1;
    }
    UnpackOptions options;
    options.wanted = [&](const std::string& member) { return member == name; };
    bool regular = false;
    const UnpackResult read = read_zip(
        facts->file.get(), facts->directory,
        [&](const ZipMemberEntry&, const void* block, std::size_t size) {
            regular = true;
            return write_all(STDOUT_FILENO, block, size);
        },
        options);
    if (read.end != UnpackEnd::unpacked) {
        std::fprintf(stderr, "%s\n", read.reason.c_str());
        return 1;
    }
    // A directory or a link of that name holds no file to show.
    return regular || found->uncompressed_size == 0 ? 0 : 3;
}

/// Standard input, at most `limit` bytes of it, as shown_text() shows it, on
/// one line: how the script prints text that an installer or a tool brought
/// (the URL file, build facts).
int shown_command() {
    constexpr std::size_t limit = 64 * 1024;
    std::string text;
    char block[4096];
    std::size_t n = 0;
    while (text.size() < limit && (n = std::fread(block, 1, sizeof block, stdin)) > 0) {
        text.append(block, std::min(n, limit - text.size()));
    }
    std::printf("%s\n", shown_text(text).c_str());
    return 0;
}

int write_command(const char* bootstrap, const char* payload, const char* output) {
    const Descriptor prefix = open_file(bootstrap);
    const Descriptor archive = open_file(payload);
    Descriptor out(open(output, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    std::string error;
    if (!prefix || !archive || !out) {
        error = std::strerror(errno);
    } else if (write_prefixed_archive(prefix.get(), archive.get(), out.get(), &error)) {
        if (out.close_now()) {
            return 0;
        }
        error = std::string("cannot write the installer: ") + std::strerror(errno);
    }
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "elf-end" && argc == 3) {
        return elf_end_command(argv[2]);
    }
    if (command == "key-id" && argc == 3) {
        return key_id_command(argv[2]);
    }
    if (command == "signature" && argc >= 4 && argc <= 6) {
        return signature_command(argv[2], argv[3], argc > 4 ? argv[4] : nullptr,
                                 argc > 5 ? argv[5] : nullptr);
    }
    if (command == "layout" && argc == 3) {
        return layout_command(argv[2]);
    }
    if (command == "members" && argc == 3) {
        return members_command(argv[2]);
    }
    if (command == "agent-entry" && argc == 3) {
        return agent_entry_command(argv[2]);
    }
    if (command == "test-archive" && argc == 3) {
        return test_archive_command(argv[2]);
    }
    if (command == "test-payload" && argc == 3) {
        return test_payload_command(argv[2]);
    }
    if (command == "member" && argc == 4) {
        return member_command(argv[2], argv[3]);
    }
    if (command == "shown" && argc == 2) {
        return shown_command();
    }
    if (command == "write" && argc == 5) {
        return write_command(argv[2], argv[3], argv[4]);
    }
    return usage();
}
