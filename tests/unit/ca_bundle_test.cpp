/*
 * Checks how SSL_CERT_FILE and SSL_CERT_DIR decide which certificates a download trusts.
 * choose_trusted_certificates() yields the file and directory names and, when the user named a
 * place, the certificates' text joined into one string. The tests lay out files, links and FIFOs
 * in a temporary directory, set the variables through ScopedEnv and compare either that result or
 * the single error message. Variables and RecordedReports are state of the whole process, so each
 * case sets both anew before its call.
 */
#include "download/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The pointers borrow from strings in the test, which must outlive the table. Unset and empty are
// separate inputs, though both must lead to the system's bundle.
struct TrustCase {
    const char* label;
    const char* file;       // SSL_CERT_FILE, nullptr for unset
    const char* directory;  // SSL_CERT_DIR, nullptr for unset
    std::string expected_file;
    std::string expected_directories;
};

/// What choose_trusted_certificates() chooses with the variables so (nullptr
/// unsets one), when it succeeds without a message.
TrustedCertificates chosen_with(const char* file_value, const char* directory_value) {
    // The guards are named objects, not temporaries, because the values have to last through the
    // call below.
    const ScopedEnv file("SSL_CERT_FILE", file_value);
    const ScopedEnv directory("SSL_CERT_DIR", directory_value);
    RecordedReports::clear();
    TrustedCertificates trusted;
    // EXPECT rather than ASSERT: a fatal GoogleTest assertion returns without a value, which this
    // function cannot do.
    EXPECT_TRUE(choose_trusted_certificates(&trusted, RecordedReports::sink));
    EXPECT_TRUE(RecordedReports::messages.empty());
    return trusted;
}

TEST(TrustedCertificates, FollowTheVariablesAsOpenSslDoes) {
    TempDir dir;
    write_file(dir / "ca.pem", "PEM");
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    const std::string ca = dir / "ca.pem";
    const std::string both = dir / "a" + ":" + dir / "b";
    // An empty element between two colons must be passed on unchanged, neither dropped nor taken
    // for an error.
    const std::string with_empty = dir / "a" + "::" + dir / "b";
    const TrustCase cases[] = {
        {"neither", nullptr, nullptr, system_ca_bundle(), ""},
        {"both empty", "", "", system_ca_bundle(), ""},
        {"file", ca.c_str(), nullptr, ca, ""},
        {"directories", nullptr, both.c_str(), system_ca_bundle(), both},
        {"empty element", nullptr, with_empty.c_str(), system_ca_bundle(), with_empty},
        {"file and directory", ca.c_str(), both.c_str(), ca, both},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.label);
        const TrustedCertificates trusted = chosen_with(c.file, c.directory);
        EXPECT_EQ(trusted.file, c.expected_file);
        EXPECT_EQ(trusted.directories, c.expected_directories);
        // Only what the user named is read here; the rest is libcurl's.
        EXPECT_EQ(trusted.named.has_value(), (c.file && *c.file) || (c.directory && *c.directory));
    }
}

TEST(TrustedCertificates, WhatTheUserNamedIsReadOnceAsOpenSslWouldLookItUp) {
    TempDir dir;
    write_file(dir / "ca.pem", "FILE");
    const std::string a = dir / "a", b = dir / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    // Written before the .0 file, while the expected text has A0 first: the order must come from
    // the names, not from the order of creation.
    write_file(a + "/0123abcd.1", "A1\n");
    write_file(a + "/0123abcd.0", "A0");
    // As c_rehash makes them: a link by the hash to the certificate's file.
    write_file(a + "/linked.pem", "LINKED\n");
    // The target is relative to the link's own directory. linked.pem is not a hashed name itself,
    // so its text must appear once, through the link.
    ASSERT_EQ(symlink("linked.pem", (a + "/fedcba98.0").c_str()), 0);
    // A link whose certificate is gone is passed over, as OpenSSL does.
    ASSERT_EQ(symlink("gone.pem", (a + "/00000000.0").c_str()), 0);
    // Names that OpenSSL never looks up are never read, whatever they are.
    ASSERT_EQ(mkfifo((a + "/not-hashed.pem").c_str(), 0644), 0);
    // Each name misses the pattern by one trait: capital hex digits here, then the r that marks a
    // revocation list, then seven digits instead of eight. Taken for a certificate, a FIFO would
    // make the choice fail, as with_fifo does in the next test.
    ASSERT_EQ(mkfifo((a + "/0123ABCD.0").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((a + "/0123abcd.r0").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((a + "/0123abc.0").c_str(), 0644), 0);
    // The number after the dot may have more than one digit.
    write_file(b + "/99999999.10", "B");
    const std::string ca = dir / "ca.pem";
    const std::string both = a + ":" + b;
    // The system's bundle, when this machine has one, and its separator.
    const std::string bundle = read_file(system_ca_bundle());
    // Without a bundle there is no separator either, so the expected text does not start with a
    // stray line feed.
    const std::string system = bundle.empty() ? "" : bundle + "\n";
    struct NamedCase {
        const char* label;
        const char* file;
        const char* directory;
        std::string named;
    };
    // One line feed follows each file's text, whether or not it ends in one: "A0" becomes "A0\n"
    // and "A1\n" becomes "A1\n\n". Thus no file's last line runs into the next file's first. The
    // last case shows that naming only a directory adds to the system's bundle, which comes first,
    // whereas a named file takes its place.
    const NamedCase cases[] = {
        {"file", ca.c_str(), nullptr, "FILE\n"},
        {"file and directories", ca.c_str(), both.c_str(), "FILE\nA0\nA1\n\nLINKED\n\nB\n"},
        {"directories beside the system's bundle", nullptr, b.c_str(), system + "B\n"},
    };
    for (const NamedCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Compared as an optional, so that a missing text and an empty one do not count as equal.
        EXPECT_EQ(chosen_with(c.file, c.directory).named, std::optional<std::string>(c.named));
    }
}

TEST(TrustedCertificates, ANamedPlaceThatCannotBeReadIsAnError) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    write_file(dir / "file", "PEM");
    const std::string missing = dir / "missing";
    const std::string a_directory = dir / "a";
    // The first directory is readable and the second is not: one bad element fails the whole list,
    // and the message names that element alone.
    const std::string mixed = dir / "a" + ":" + missing;
    const std::string a_file = dir / "file";
    // A FIFO's open would wait for a writer that never comes.
    const std::string a_fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(a_fifo.c_str(), 0644), 0);
    struct Case {
        const char* variable;
        std::string value;
        std::string message;
    };
    // A FIFO or a device by a hashed name in a named directory would be
    // opened by OpenSSL when it looks the issuer up, and hold the download.
    const std::string with_fifo = dir / "with-fifo", with_device = dir / "with-device";
    const std::string with_directory = dir / "with-directory";
    // Each directory also gets a regular certificate, so the test shows that one good entry does
    // not make up for the bad one beside it.
    for (const std::string& d : {with_fifo, with_device, with_directory}) {
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        write_file(d + "/11111111.0", "PEM");
    }
    ASSERT_EQ(mkfifo((with_fifo + "/22222222.0").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", (with_device + "/22222222.0").c_str()), 0);
    ASSERT_EQ(mkdir((with_directory + "/22222222.0").c_str(), 0755), 0);
    // Larger than any CA bundle: refused rather than read without end.
    const std::string huge = dir / "huge.pem";
    write_file(huge, "");
    // Extends the file to one byte past the limit without writing any data, so the case stays
    // cheap whatever the limit is.
    ASSERT_EQ(truncate(huge.c_str(), max_named_certificates_size + 1), 0);
    // For a bad entry, path is the entry itself and not the directory, so the user learns which
    // file to look at.
    const auto directory_message = [](const std::string& path, const std::string& reason) {
        return "Error: The CA certificate directory named by SSL_CERT_DIR cannot be read: " + path +
               " (" + reason +
               ").\n\nSet SSL_CERT_DIR to a readable directory, or unset it, and rerun the "
               "installer.";
    };
    // A missing directory is an error here, while a dangling link inside a directory was passed
    // over in the test above. A directory in a file's place keeps the system's own wording, "Is a
    // directory"; FIFOs and devices are called "not a regular file".
    const std::vector<Case> cases = {
        {"SSL_CERT_DIR", with_fifo,
         directory_message(with_fifo + "/22222222.0", "not a regular file")},
        {"SSL_CERT_DIR", with_device,
         directory_message(with_device + "/22222222.0", "not a regular file")},
        {"SSL_CERT_DIR", with_directory,
         directory_message(with_directory + "/22222222.0", "Is a directory")},
        {"SSL_CERT_FILE", huge,
         "Error: The CA certificate file named by SSL_CERT_FILE cannot be read: " + huge +
             " (File too large).\n\nSet SSL_CERT_FILE to a readable file, or unset it, and "
             "rerun the installer."},
        {"SSL_CERT_FILE", missing,
         "Error: The CA certificate file named by SSL_CERT_FILE cannot be read: " + missing +
             " (No such file or directory).\n\nSet SSL_CERT_FILE to a readable file, or unset "
             "it, and rerun the installer."},
        {"SSL_CERT_FILE", a_directory,
         "Error: The CA certificate file named by SSL_CERT_FILE cannot be read: " + a_directory +
             " (Is a directory).\n\nSet SSL_CERT_FILE to a readable file, or unset it, and rerun "
             "the installer."},
        {"SSL_CERT_FILE", a_fifo,
         "Error: The CA certificate file named by SSL_CERT_FILE cannot be read: " + a_fifo +
             " (not a regular file).\n\nSet SSL_CERT_FILE to a readable file, or unset it, and "
             "rerun the installer."},
        {"SSL_CERT_FILE", "/dev/null",
         "Error: The CA certificate file named by SSL_CERT_FILE cannot be read: /dev/null (not a "
         "regular file).\n\nSet SSL_CERT_FILE to a readable file, or unset it, and rerun the "
         "installer."},
        {"SSL_CERT_DIR", mixed,
         "Error: The CA certificate directory named by SSL_CERT_DIR cannot be read: " + missing +
             " (No such file or directory).\n\nSet SSL_CERT_DIR to a readable directory, or "
             "unset it, and rerun the installer."},
        {"SSL_CERT_DIR", a_file,
         "Error: The CA certificate directory named by SSL_CERT_DIR cannot be read: " + a_file +
             " (Not a directory).\n\nSet SSL_CERT_DIR to a readable directory, or unset it, and "
             "rerun the installer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Both variables are unset first, so that a value from the surrounding environment cannot
        // decide the outcome; only then is the one under test set. Guards are destroyed in reverse
        // order, so named goes before the earlier guard of the same variable.
        const ScopedEnv file("SSL_CERT_FILE", nullptr);
        const ScopedEnv directory("SSL_CERT_DIR", nullptr);
        const ScopedEnv named(c.variable, c.value.c_str());
        RecordedReports::clear();
        TrustedCertificates trusted;
        EXPECT_FALSE(choose_trusted_certificates(&trusted, RecordedReports::sink));
        // Comparing the whole list also checks that the failure is reported once, not once per
        // element or entry.
        EXPECT_EQ(RecordedReports::texts(), std::vector<std::string>{c.message});
        EXPECT_TRUE(RecordedReports::messages[0].second);
    }
}

}  // namespace
