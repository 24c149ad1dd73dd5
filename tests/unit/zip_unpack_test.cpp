#include "zip/zip_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/unpack.h"
#include "host/file.h"
#include "host/interrupt.h"
#include "payload/payload.h"
#include "test_support.h"

namespace {

RawMember file(const std::string& name, const std::string& data, std::uint32_t mode = 0644) {
    return raw_file(name, data, mode);
}

RawMember deflated_file(const std::string& name, const std::string& data,
                        std::uint32_t mode = 0644) {
    RawMember member = file(name, data, mode);
    member.deflated = true;
    return member;
}

RawMember directory(const std::string& name, std::uint32_t mode = 0755) {
    RawMember member;
    member.name = name;
    member.mode = S_IFDIR | mode;
    return member;
}

RawMember symlink_member(const std::string& name, const std::string& target) {
    RawMember member;
    member.name = name;
    member.data = target;
    member.mode = S_IFLNK | 0777;
    return member;
}

RawMember deflated_link(const std::string& name, const std::string& target) {
    RawMember member = symlink_member(name, target);
    member.deflated = true;
    return member;
}

RawMember special(const std::string& name, std::uint32_t type) {
    RawMember member;
    member.name = name;
    member.mode = type | 0644;
    return member;
}

/// A temporary directory laid out as an escaping member would find it: a
/// marker file, the directory x holding x/victim, which the hostile archives
/// aim at, and the destination, dest. Everything but dest must stay as it was.
class Sandbox {
  public:
    Sandbox() {
        write_file(dir_ / "marker", "marker\n");
        EXPECT_EQ(mkdir((dir_ / "x").c_str(), 0755), 0);
        write_file(dir_ / "x/victim", "victim\n");
        fresh_destination();
    }

    const std::string& root() const { return dir_.path(); }
    std::string destination() const { return dir_ / "dest"; }
    /// dest/name.
    std::string in_destination(const std::string& name) const { return destination() + "/" + name; }
    std::string outside() const { return tree_listing(root(), "dest"); }

    /// An empty destination, whatever an earlier unpack left there.
    void fresh_destination() const {
        std::error_code error;
        std::filesystem::remove_all(destination(), error);
        EXPECT_EQ(mkdir(destination().c_str(), 0755), 0);
    }

  private:
    TempDir dir_;
};

/// What a test does to the archive's bytes once its directory was read: the
/// file cut, or a record damaged, after the check.
using Damage = std::function<void(std::string* bytes, const RawZip& zip)>;

Damage cut_at(std::function<std::uint64_t(const RawZip&)> where) {
    return [where](std::string* bytes, const RawZip& zip) { bytes->resize(where(zip)); };
}

Damage overwrite_at(std::function<std::uint64_t(const RawZip&)> where, const std::string& with) {
    return [where, with](std::string* bytes, const RawZip& zip) {
        bytes->replace(where(zip), with.size(), with);
    };
}

/// The ways to unpack that the tests go through: unpack_zip() itself, and the
/// agent archive's and the payload's unpacking, which say what went wrong.
enum class Way { unpack_zip, agent, payload };

const char* name_of(Way way) {
    switch (way) {
        case Way::unpack_zip:
            return "unpack_zip";
        case Way::agent:
            return "unpack_agent_archive";
        case Way::payload:
            return "unpack_payload";
    }
    return "";
}

struct HostileCase {
    const char* what;
    std::vector<RawMember> members;
    /// Words of unpack_zip()'s reason, which tell the protection that caught
    /// it; "" when any will do (what libarchive finds, in its own words).
    std::string reason;
    /// What a hostile member would have made, relative to the destination
    /// (followed through links, as an escape would be): none may exist after.
    std::vector<std::string> refused = {};
    /// Done in the destination before unpacking; nothing when empty.
    std::function<void(const Sandbox&)> setup = nullptr;
    /// Done to the archive after its directory was read; nothing when empty.
    Damage damage = nullptr;
};

/// The hostile and damaged archives, aimed at `root`, the sandbox's.
std::vector<HostileCase> hostile_cases(const std::string& root) {
    const std::string payload = varied_bytes(300);
    const std::vector<RawMember> two = {file("one", payload), file("two", payload)};
    auto link_to_x = [](const Sandbox& box) {
        ASSERT_EQ(symlink((box.root() + "/x").c_str(), box.in_destination("sub").c_str()), 0);
    };
    RawMember inflating = deflated_file("big", varied_bytes(1 << 20));
    inflating.declared_size = 1000;
    RawMember short_of_data = file("short", "abc");
    short_of_data.declared_size = 10;
    RawMember bad_crc = file("install", payload);
    bad_crc.declared_crc32 = 0x12345678;
    RawMember same_header = file("second-name", "same data");
    same_header.local_header_of = 0;
    return {
        // Names that lead out.
        {"an absolute name", {file(root + "/x/victim", "owned")}, "would lie outside", {}},
        {"a name going up", {file("../x/victim", "owned")}, "would lie outside", {}},
        {"a name going down then up past the top",
         {file("a/../../x/victim", "owned")},
         "would lie outside",
         {"a"}},
        {"a name with a NUL byte",
         {file(std::string("ok\0/../x/victim", 15), "owned")},
         "would lie outside",
         {"ok"}},
        {"a name that is only the destination", {file("./", "owned")}, "would lie outside", {}},
        // Links that lead out, alone or to be written through.
        {"a link to an absolute path", {symlink_member("l", "/etc/passwd")}, "leads out", {"l"}},
        {"a link up from the top",
         {symlink_member("l", "../x"), file("l/victim", "owned")},
         "leads out",
         {"l"}},
        {"a deflated link up from the top",
         {deflated_link("l", "../x"), file("l/victim", "owned")},
         "leads out",
         {"l"}},
        {"a link up past the top from a directory",
         {symlink_member("a/l", "../../x"), file("a/l/victim", "owned")},
         "leads out",
         {"a/l"}},
        {"a link going down then up past the top",
         {symlink_member("l", "a/../../x"), file("l/victim", "owned")},
         "leads out",
         {"l"}},
        // Each step stays inside, but a/up is the destination itself, so
        // a/up/.. is its parent.
        {"a link through a link to its parent",
         {symlink_member("a/up", ".."), symlink_member("b", "a/up/.."),
          file("b/x/victim", "owned")},
         "leads out",
         {"b"}},
        {"a link to the top, then a member through it",
         {symlink_member("up", ".."), file("up/x/victim", "owned")},
         "leads out",
         {"up"}},
        // Members below links: harmless here, refused all the same.
        {"a member through a link to a sibling",
         {directory("sub/"), symlink_member("l", "sub"), file("l/file", "data")},
         "lies below a link",
         {"sub/file"}},
        // a/up is the destination, so up2 would be made in it, pointing at its
        // parent, and x/victim written there.
        {"a link made through a link, then a member through both",
         {symlink_member("a/up", ".."), symlink_member("a/up/up2", ".."),
          file("a/up/up2/x/victim", "owned")},
         "lies below a link",
         {"up2"}},
        {"a link already in the destination where a parent would be",
         {file("sub/victim", "owned")},
         "lies below a link",
         {},
         link_to_x},
        {"a directory below a link already in the destination",
         {directory("sub/inner/"), file("sub/inner/file", "owned")},
         "lies below a link",
         {},
         link_to_x},
        // Data that do not match the directory.
        {"a member inflating past its declared size", {inflating}, "more data than", {}},
        {"a member short of its declared size", {short_of_data}, "", {}},
        {"a bad CRC-32", {bad_crc}, "has damaged data", {}},
        // What is neither a file, a directory nor a link.
        {"a FIFO", {special("fifo", S_IFIFO)}, "device, FIFO or socket", {"fifo"}},
        {"a character device", {special("null", S_IFCHR)}, "device, FIFO or socket", {"null"}},
        {"a block device", {special("disk", S_IFBLK)}, "device, FIFO or socket", {"disk"}},
        {"a socket", {special("socket", S_IFSOCK)}, "device, FIFO or socket", {"socket"}},
        // One local header under two names: libarchive reads it once, so the
        // entries would no longer pair up with its members.
        {"two central entries for one local header",
         {file("first-name", "same data"), same_header},
         "",
         {"first-name", "second-name"}},
        // The file changed after its directory was read.
        {"cut in a local header", two, "", {"two"}, {}, cut_at([](const RawZip& zip) {
             return zip.local_positions[1] + 10;
         })},
        {"cut in a member's data", two, "", {"one", "two"}, {}, cut_at([](const RawZip& zip) {
             return zip.data_positions[0] + 5;
         })},
        {"cut in the directory", two, "", {}, {}, cut_at([](const RawZip& zip) {
             return zip.directory_position + 10;
         })},
        {"cut in the end record", two, "", {}, {}, cut_at([](const RawZip& zip) {
             return zip.bytes.size() - 10;
         })},
        {"a local header's signature damaged",
         two,
         "",
         {"two"},
         {},
         overwrite_at([](const RawZip& zip) { return zip.local_positions[1]; }, "XX")},
        {"a member's data damaged",
         two,
         "",
         {},
         {},
         overwrite_at([](const RawZip& zip) { return zip.data_positions[1] + 100; }, "XX")},
        {"the directory's signature damaged",
         two,
         "",
         {},
         {},
         overwrite_at([](const RawZip& zip) { return zip.directory_position; }, "XX")},
    };
}

TEST(ZipUnpack, HostileOrDamagedArchivesAreRefusedAndNothingOutsideIsTouched) {
    const std::size_t count = hostile_cases("/").size();
    for (std::size_t index = 0; index < count; ++index) {
        Sandbox box;
        const HostileCase c = hostile_cases(box.root())[index];
        SCOPED_TRACE(c.what);
        const std::string outside = box.outside();
        TempDir archives;
        const std::string archive = archives / "archive.zip";
        const RawZip zip = make_raw_zip(c.members);
        for (const Way way : {Way::unpack_zip, Way::agent, Way::payload}) {
            SCOPED_TRACE(name_of(way));
            box.fresh_destination();
            if (c.setup) {
                ASSERT_NO_FATAL_FAILURE(c.setup(box));
            }
            write_file(archive, zip.bytes);
            const Descriptor fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            const ZipDirectory directory = read_zip_directory(fd.get());
            ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
            if (c.damage) {
                // The same file, changed in place: the descriptor reads it.
                std::string bytes = zip.bytes;
                c.damage(&bytes, zip);
                write_file(archive, bytes);
            }
            RecordedReports::clear();
            switch (way) {
                case Way::unpack_zip: {
                    const Descriptor target(
                        open(box.destination().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    const UnpackResult result = unpack_zip(fd.get(), directory, target.get());
                    EXPECT_EQ(result.end, UnpackEnd::damaged);
                    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
                    EXPECT_EQ(result.error, 0);
                    EXPECT_LE(result.written, directory.totals.bytes);
                    break;
                }
                case Way::agent:
                    EXPECT_FALSE(unpack_agent_archive(archive, box.destination(),
                                                      WritePlace("/place"), RecordedReports::sink));
                    EXPECT_EQ(RecordedReports::texts(),
                              std::vector<std::string>{expected::agent_damaged});
                    break;
                case Way::payload: {
                    PayloadFacts facts;
                    facts.file = Descriptor(dup(fd.get()));
                    facts.directory = directory;
                    EXPECT_EQ(unpack_payload(facts, box.destination(), WritePlace("/place"),
                                             RecordedReports::sink),
                              PayloadResult::failed);
                    EXPECT_EQ(RecordedReports::texts(),
                              std::vector<std::string>{std::string(expected::damaged_payload) +
                                                       expected::download_again});
                    break;
                }
            }
            EXPECT_EQ(box.outside(), outside);
            for (const std::string& name : c.refused) {
                EXPECT_FALSE(exists(box.in_destination(name))) << name;
            }
        }
    }
}

struct GoodCase {
    const char* what;
    std::vector<RawMember> members;
    /// The destination afterwards, as tree_listing() gives it without times.
    std::string expected;
    /// Done in the destination before unpacking; nothing when empty.
    std::function<void(const Sandbox&)> setup = nullptr;
    /// The central directory's order (indexes into `members`); theirs when empty.
    std::vector<std::size_t> central_order = {};
};

/// Well-formed archives, and what they unpack to under the umask 027.
std::vector<GoodCase> good_cases() {
    const std::string text = varied_bytes(70000);
    RawMember not_unix = file("dos.txt", "from elsewhere", 0);
    not_unix.made_by = 0;
    RawMember not_unix_directory = directory("dos/", 0);
    not_unix_directory.made_by = 0;
    RawMember stored64 = file("stored64", text);
    stored64.zip64 = true;
    RawMember deflated64 = deflated_file("deflated64", text, 0600);
    deflated64.zip64 = true;
    return {
        {"stored and deflated files in directories made for them",
         {file("install", "#!/bin/sh\n", 0755), deflated_file("lib/data/text", text, 0640)},
         "install 0755 = #!/bin/sh\n\nlib/ 0750\nlib/data/ 0750\nlib/data/text 0640 = " + text +
             "\n"},
        {"permission bits kept whatever the umask; setuid, setgid and sticky dropped",
         {file("plain", "p", 0666), file("setuid", "u", 04755), file("setgid", "g", 02711),
          directory("sticky/", 01777), directory("setgid-dir/", 02770)},
         "plain 0666 = p\nsetgid 0711 = g\nsetgid-dir/ 0770\nsetuid 0755 = u\nsticky/ 0777\n"},
        {"members not made on Unix: the usual modes less the umask",
         {not_unix, not_unix_directory},
         "dos/ 0750\ndos.txt 0640 = from elsewhere\n"},
        {"links that stay inside",
         {file("a/real", "r"), symlink_member("a/up", ".."), symlink_member("lib", "a/real"),
          deflated_link("a/b/l", "../real"), symlink_member("self", ".")},
         "a/ 0750\na/b/ 0750\na/b/l -> ../real\na/real 0644 = r\na/up -> ..\nlib -> "
         "a/real\nself -> .\n"},
        {"ZIP64 fields, stored and deflated",
         {stored64, deflated64},
         "deflated64 0600 = " + text + "\nstored64 0644 = " + text + "\n"},
        {"a central directory in another order than the data",
         {file("one", "1"), deflated_file("two", "22"), file("three", "333")},
         "one 0644 = 1\nthree 0644 = 333\ntwo 0644 = 22\n",
         {},
         {2, 0, 1}},
        // A link or a hard link to a file outside is replaced, never written
        // through (the sandbox checks that x/victim is unchanged).
        {"links in a file's place are replaced",
         {file("hard", "new"), file("soft", "new")},
         "hard 0644 = new\nsoft 0644 = new\n",
         [](const Sandbox& box) {
             ASSERT_EQ(link((box.root() + "/x/victim").c_str(), box.in_destination("hard").c_str()),
                       0);
             ASSERT_EQ(
                 symlink((box.root() + "/x/victim").c_str(), box.in_destination("soft").c_str()),
                 0);
         }},
        {"directories reused and files the archive lacks kept",
         {directory("sub/", 0755), file("sub/new", "n"), file("install", "v2")},
         "install 0644 = v2\nlocal.cfg 0600 = mine\nsub/ 0755\nsub/keep 0600 = kept\nsub/new "
         "0644 = n\n",
         [](const Sandbox& box) {
             write_file(box.in_destination("install"), "v1", 0755);
             write_file(box.in_destination("local.cfg"), "mine", 0600);
             ASSERT_EQ(mkdir(box.in_destination("sub").c_str(), 0700), 0);
             write_file(box.in_destination("sub/keep"), "kept", 0600);
         }},
        {"an empty archive", {}, ""},
    };
}

TEST(ZipUnpack, WellFormedArchivesUnpackAsStored) {
    const ScopedUmask umask_027(027);
    for (const GoodCase& c : good_cases()) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        if (c.setup) {
            ASSERT_NO_FATAL_FAILURE(c.setup(box));
        }
        const std::string outside = box.outside();
        TempDir archives;
        write_file(archives / "archive.zip", make_raw_zip(c.members, c.central_order).bytes);
        const Descriptor fd(open((archives / "archive.zip").c_str(), O_RDONLY | O_CLOEXEC));
        const ZipDirectory directory = read_zip_directory(fd.get());
        ASSERT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
        const Descriptor target(open(box.destination().c_str(), O_RDONLY | O_DIRECTORY));
        const UnpackResult result = unpack_zip(fd.get(), directory, target.get());
        EXPECT_EQ(result.end, UnpackEnd::unpacked) << result.reason;
        EXPECT_EQ(result.reason, "");
        EXPECT_EQ(tree_listing(box.destination(), "", false), c.expected);
        EXPECT_EQ(box.outside(), outside);
        // Links count their targets' bytes in the directory, not in what
        // was written.
        std::uint64_t file_bytes = 0;
        for (const RawMember& member : c.members) {
            file_bytes += S_ISREG(member.mode) ? member.data.size() : 0;
        }
        EXPECT_EQ(result.written, file_bytes);
    }
}

TEST(ZipUnpack, ModificationTimesAreKeptForFilesAndDirectories) {
    // A directory's time is set once what lies below it is written.
    RawMember top = directory("top/");
    top.mtime = 1200000000;
    RawMember inner = file("top/inner", "i", 0600);
    inner.mtime = 1000000000;
    RawMember deflated = deflated_file("deflated", "d");
    deflated.mtime = 0x7fffffff;
    TempDir dir;
    write_file(dir / "a.zip", make_raw_zip({top, inner, deflated}).bytes);
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    const Descriptor fd(open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor target(open((dir / "dest").c_str(), O_RDONLY | O_DIRECTORY));
    const UnpackResult result = unpack_zip(fd.get(), read_zip_directory(fd.get()), target.get());
    ASSERT_EQ(result.end, UnpackEnd::unpacked) << result.reason;
    for (const auto& expected : std::vector<std::pair<std::string, time_t>>{
             {"top", 1200000000}, {"top/inner", 1000000000}, {"deflated", 0x7fffffff}}) {
        struct stat info;
        ASSERT_EQ(lstat((dir / "dest/" + expected.first).c_str(), &info), 0) << expected.first;
        EXPECT_EQ(info.st_mtime, expected.second) << expected.first;
    }
}

/// unpack_zip() of the archive made of `members` into a fresh directory
/// `dir`/dest, with `options`.
UnpackResult unpack_members(const TempDir& dir, const std::vector<RawMember>& members,
                            const UnpackOptions& options) {
    write_file(dir / "a.zip", make_raw_zip(members).bytes);
    EXPECT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    const Descriptor fd(open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor target(open((dir / "dest").c_str(), O_RDONLY | O_DIRECTORY));
    const ZipDirectory directory = read_zip_directory(fd.get());
    EXPECT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    return unpack_zip(fd.get(), directory, target.get(), options);
}

TEST(ZipUnpack, OnlyWantedMembersAreWrittenAndTheOthersNotEvenRead) {
    // tools/check picks two small files out of a whole installer; the bundle
    // beside them, damaged or not, is no concern of its.
    RawMember damaged = deflated_file("bundle.zip", varied_bytes(5000));
    damaged.declared_crc32 = 1;
    TempDir dir;
    UnpackOptions options;
    std::vector<std::string> asked;
    options.wanted = [&asked](const std::string& name) {
        asked.push_back(name);
        return name != "bundle.zip";
    };
    const UnpackResult result = unpack_members(
        dir, {file("installAgentURL.txt", "u"), damaged, file("keys/installAgentKey.pub", "k")},
        options);
    EXPECT_EQ(result.end, UnpackEnd::unpacked) << result.reason;
    EXPECT_EQ(asked, (std::vector<std::string>{"installAgentURL.txt", "bundle.zip",
                                               "keys/installAgentKey.pub"}));
    EXPECT_EQ(tree_listing(dir / "dest", "", false),
              "installAgentURL.txt 0644 = u\nkeys/ 0755\nkeys/installAgentKey.pub 0644 = k\n");
    EXPECT_EQ(result.written, 2u);
}

/// read_zip() of `members` laid out as an archive: what it handed over, one
/// "name=data" a member in the order handed, and how it ended.
std::pair<std::string, UnpackResult> read_members(const TempDir& dir,
                                                  const std::vector<RawMember>& members,
                                                  const UnpackOptions& options = {}) {
    write_file(dir / "a.zip", make_raw_zip(members).bytes);
    const Descriptor fd(open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const ZipDirectory directory = read_zip_directory(fd.get());
    EXPECT_EQ(directory.verdict, ZipVerdict::complete) << directory.reason;
    std::string taken;
    std::string last;
    const UnpackResult result = read_zip(
        fd.get(), directory,
        [&](const ZipMemberEntry& member, const void* block, std::size_t size) {
            if (member.name != last) {
                taken += (taken.empty() ? "" : ";") + member.name + "=";
                last = member.name;
            }
            taken.append(static_cast<const char*>(block), size);
            return 0;
        },
        options);
    return {taken, result};
}

TEST(ZipUnpack, ReadingWithoutWritingHandsOverTheDataAndFindsWhatUnpackingWould) {
    // make-installer tests archives and takes members out of installers with
    // it: its verdict must be the unpacker's, and nothing may be written.
    TempDir dir;
    const std::string big = varied_bytes(3 << 20);
    const auto [whole, read] =
        read_members(dir, {file("a", "first"), directory("d/"), deflated_file("d/big", big),
                           symlink_member("link", "a"), file("../outside", "kept in the archive")});
    EXPECT_EQ(read.end, UnpackEnd::unpacked) << read.reason;
    // Regular files only; a name a run would refuse is read all the same.
    EXPECT_EQ(whole, "a=first;d/big=" + big + ";../outside=kept in the archive");
    EXPECT_EQ(tree_listing(dir.path(), "a.zip", false), "");

    RawMember bad_crc = deflated_file("bundle.zip", varied_bytes(5000));
    bad_crc.declared_crc32 = 1;
    RawMember short_of_data = file("short", "abc");
    short_of_data.declared_size = 10;
    for (const RawMember& damaged : {bad_crc, short_of_data}) {
        const auto [taken, result] = read_members(dir, {file("url", "u"), damaged});
        EXPECT_EQ(result.end, UnpackEnd::damaged) << damaged.name;
        EXPECT_NE(result.reason.find("\"" + damaged.name + "\""), std::string::npos)
            << result.reason;
    }

    // One member taken out: the damaged one beside it is not read.
    UnpackOptions options;
    options.wanted = [](const std::string& name) { return name == "url"; };
    const auto [url, picked] = read_members(dir, {bad_crc, file("url", "u")}, options);
    EXPECT_EQ(picked.end, UnpackEnd::unpacked) << picked.reason;
    EXPECT_EQ(url, "url=u");

    // A sink that refuses ends the read as a failed write, with its errno.
    write_file(dir / "b.zip", make_raw_zip({file("a", "x")}).bytes);
    const Descriptor fd(open((dir / "b.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const UnpackResult refused =
        read_zip(fd.get(), read_zip_directory(fd.get()),
                 [](const ZipMemberEntry&, const void*, std::size_t) { return EPIPE; });
    EXPECT_EQ(refused.end, UnpackEnd::write_failed);
    EXPECT_EQ(refused.error, EPIPE);
}

TEST(ZipUnpack, ProgressIsToldTheTotalSoFarAfterEachBlock) {
    TempDir dir;
    const std::string big = varied_bytes(3 << 20);
    std::vector<unsigned long long> told;
    UnpackOptions options;
    options.progress = [&told](unsigned long long written) { told.push_back(written); };
    const UnpackResult result = unpack_members(
        dir, {file("stored", big), file("small", "s"), deflated_file("deflated", big)}, options);
    ASSERT_EQ(result.end, UnpackEnd::unpacked) << result.reason;
    ASSERT_GT(told.size(), 4u);
    EXPECT_LT(told.front(), big.size());
    for (std::size_t i = 1; i < told.size(); ++i) {
        EXPECT_LE(told[i - 1], told[i]) << i;
    }
    EXPECT_EQ(told.back(), 2 * big.size() + 1);
    EXPECT_EQ(result.written, told.back());
    EXPECT_EQ(read_file(dir / "dest/deflated"), big);
}

/// In a child process, since a recorded signal stays recorded for the
/// process's life: records SIGINT at the first block written and unpacks two
/// members; exit 0 when the unpack stopped there, saying so.
int unpack_with_interrupt(const std::string& dir) {
    // Whatever the test runner was started with (a background job ignores
    // SIGINT), so that catch_interrupts() takes it.
    signal(SIGINT, SIG_DFL);
    catch_interrupts();
    UnpackOptions options;
    unsigned long long first = 0;
    options.progress = [&first](unsigned long long written) {
        if (first == 0) {
            first = written;
            raise(SIGINT);
        }
    };
    const std::string big = varied_bytes(3 << 20);
    write_file(dir + "/a.zip", make_raw_zip({file("first", big), file("second", "s")}).bytes);
    const Descriptor fd(open((dir + "/a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const Descriptor target(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    const UnpackResult result =
        unpack_zip(fd.get(), read_zip_directory(fd.get()), target.get(), options);
    if (result.end != UnpackEnd::interrupted) {
        return 1;
    }
    if (first == 0 || first >= big.size() || result.written != first) {
        return 2;
    }
    return exists(dir + "/second") ? 3 : 0;
}

TEST(ZipUnpack, AnInterruptStopsTheUnpackWithinAMember) {
    TempDir dir;
    EXPECT_EQ(run_in_child(unpack_with_interrupt, dir.path()), 0);
}

}  // namespace
