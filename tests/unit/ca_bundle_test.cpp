#include "download/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct TrustCase {
    const char* label;
    const char* file;       // SSL_CERT_FILE, nullptr for unset
    const char* directory;  // SSL_CERT_DIR, nullptr for unset
    std::string expected_file;
    std::string expected_directories;
};

TEST(TrustedCertificates, FollowTheVariablesAsOpenSslDoes) {
    TempDir dir;
    write_file(dir / "ca.pem", "PEM");
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "b").c_str(), 0755), 0);
    const std::string ca = dir / "ca.pem";
    const std::string both = dir / "a" + ":" + dir / "b";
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
        const ScopedEnv file("SSL_CERT_FILE", c.file);
        const ScopedEnv directory("SSL_CERT_DIR", c.directory);
        RecordedReports::clear();
        TrustedCertificates trusted;
        ASSERT_TRUE(choose_trusted_certificates(&trusted, RecordedReports::sink));
        EXPECT_EQ(trusted.file, c.expected_file);
        EXPECT_EQ(trusted.directories, c.expected_directories);
        EXPECT_TRUE(RecordedReports::messages.empty());
    }
}

TEST(TrustedCertificates, ANamedPlaceThatCannotBeReadIsAnError) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    write_file(dir / "file", "PEM");
    const std::string missing = dir / "missing";
    const std::string a_directory = dir / "a";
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
    const std::vector<Case> cases = {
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
        const ScopedEnv file("SSL_CERT_FILE", nullptr);
        const ScopedEnv directory("SSL_CERT_DIR", nullptr);
        const ScopedEnv named(c.variable, c.value.c_str());
        RecordedReports::clear();
        TrustedCertificates trusted;
        EXPECT_FALSE(choose_trusted_certificates(&trusted, RecordedReports::sink));
        EXPECT_EQ(RecordedReports::texts(), std::vector<std::string>{c.message});
        EXPECT_TRUE(RecordedReports::messages[0].second);
    }
}

}  // namespace
