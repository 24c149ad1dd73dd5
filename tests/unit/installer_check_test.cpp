// The pieces of the download-server checker (tools/check) that judge what a
// server sent: the table, the trusted comment's fields, the certificate dates.
#include <gtest/gtest.h>

#include "certificate.h"
#include "check_table.h"
#include "trusted_comment.h"

namespace {

TEST(CheckTable, PadsTheColumnsAndKeepsControlBytesOut) {
    // The longest name, "trusted comment", has 15 characters, so the second column starts at 17
    // after two blanks. The newline and the escape byte each become one question mark, which keeps
    // a row on one line; the printable "[31m" stays.
    const std::vector<CheckRow> rows = {
        {"HEAD", Outcome::pass, "HTTP 200, no redirect"},
        {"trusted comment", Outcome::failed, "file:a\nb\x1b[31m"},
    };
    EXPECT_EQ(format_table(rows),
              "check            status  detail\n"
              "HEAD             pass    HTTP 200, no redirect\n"
              "trusted comment  FAIL    file:a?b?[31m\n");
}

TEST(CheckTable, OnlyAFailureFailsTheRun) {
    // Warnings, skipped checks and plain information leave the run passed; one failed row among
    // passed ones is enough to fail it.
    EXPECT_TRUE(all_passed({{"a", Outcome::pass, ""},
                            {"b", Outcome::warn, ""},
                            {"c", Outcome::skipped, ""},
                            {"d", Outcome::info, ""}}));
    EXPECT_FALSE(all_passed({{"a", Outcome::pass, ""}, {"b", Outcome::failed, ""}}));
    EXPECT_STREQ(outcome_word(Outcome::failed), "FAIL");
}

TEST(TrustedComment, FindsMinisignsFields) {
    // Tabs separate the fields. "hashed" has no colon and so no value, and in "a free text:
    // file:x" the name does not stand at the start of a field. An empty value after "file:" is
    // still a value, unlike a missing field.
    const std::string comment = "timestamp:1700000000\tfile:InstallAgent.zip\thashed";
    EXPECT_EQ(comment_field(comment, "timestamp"), std::optional<std::string>("1700000000"));
    EXPECT_EQ(comment_field(comment, "file"), std::optional<std::string>("InstallAgent.zip"));
    EXPECT_EQ(comment_field(comment, "hashed"), std::nullopt);
    EXPECT_EQ(comment_field("a free text: file:x", "file"), std::nullopt);
    EXPECT_EQ(comment_field("file:", "file"), std::optional<std::string>(""));
    EXPECT_EQ(comment_field("", "file"), std::nullopt);
}

TEST(Certificate, DaysAreWholeAndRoundedDown) {
    const std::time_t now = 1800000000;
    // Rounding goes down, not towards zero: one second short of 30 days gives 29, and one second
    // past the end gives -1, so an expired certificate cannot show as 0 days left.
    EXPECT_EQ(days_until(now + 30 * 86400, now), 30);
    EXPECT_EQ(days_until(now + 30 * 86400 - 1, now), 29);
    EXPECT_EQ(days_until(now, now), 0);
    EXPECT_EQ(days_until(now - 1, now), -1);
    EXPECT_EQ(days_until(now - 86400, now), -1);
    EXPECT_EQ(days_until(now - 86401, now), -2);
}

TEST(Certificate, DatesAreShownInUtc) {
    EXPECT_EQ(utc_text(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(utc_text(1700000000), "2023-11-14 22:13:20 UTC");
}

TEST(Certificate, TextWithoutACertificateIsRefused) {
    EXPECT_EQ(read_certificate(""), std::nullopt);
    // The PEM markers alone do not suffice; what stands between them must parse as a certificate.
    EXPECT_EQ(read_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
              std::nullopt);
}

}  // namespace
