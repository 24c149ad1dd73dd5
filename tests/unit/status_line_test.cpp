/*
 * Checks how a status line is fitted to the width of a terminal. The progress functions turn byte
 * counts and times into a list of forms, longest first, and status_text shows the first that takes
 * fewer columns than the width. When none fits, the last form is cut to one column less than the
 * width, counting characters and not bytes. A width of 0 gives the first form whole.
 */
#include "host/status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/download_progress.h"
#include "payload/unpack_progress.h"

namespace {

struct WidthCase {
    unsigned width;
    std::string shown;
};

/// Each case's width gets its text from `forms`.
void expect_shown(const std::vector<std::string>& forms, const std::vector<WidthCase>& cases) {
    for (const WidthCase& c : cases) {
        EXPECT_EQ(status_text(forms, c.width), c.shown) << c.width << " columns";
    }
}

/// 12 MB of 200 MB after 2 s: 6 MB/s, 31 s left.
std::vector<std::string> download_forms() {
    // 12 MB in 2 s is 6 MB/s, and the remaining 188 MB at that rate take 31.3 s, shown as 31.
    return download_progress_forms("downloads.example.test", 2.0, 200000000, 12000000);
}

// Each form from the width where it first fits (it takes fewer columns than
// the terminal has), and the width just below, where the next one is shown.
const std::vector<WidthCase> download_cases = {
    {0,
     "Downloading the install agent from downloads.example.test: 12.0 MB of 200.0 MB, "
     "6.0 MB/s, 31 s left"},
    {200,
     "Downloading the install agent from downloads.example.test: 12.0 MB of 200.0 MB, "
     "6.0 MB/s, 31 s left"},
    {100,
     "Downloading the install agent from downloads.example.test: 12.0 MB of 200.0 MB, "
     "6.0 MB/s, 31 s left"},
    {99, "Downloading the install agent: 12.0 MB of 200.0 MB, 6.0 MB/s, 31 s left"},
    {72, "Downloading the install agent: 12.0 MB of 200.0 MB, 6.0 MB/s, 31 s left"},
    {71, "Downloading the install agent: 12.0 MB of 200.0 MB, 31 s left"},
    {62, "Downloading the install agent: 12.0 MB of 200.0 MB, 31 s left"},
    {61, "Downloading: 12.0 MB of 200.0 MB, 31 s left"},
    {44, "Downloading: 12.0 MB of 200.0 MB, 31 s left"},
    {43, "Downloading: 12.0 MB of 200.0 MB"},
    {40, "Downloading: 12.0 MB of 200.0 MB"},
    {33, "Downloading: 12.0 MB of 200.0 MB"},
    {32, "12.0 MB of 200.0 MB"},
    {20, "12.0 MB of 200.0 MB"},
    {19, "12.0/200.0 MB"},
    {14, "12.0/200.0 MB"},
    {13, "12.0/200.0 M"},
    {5, "12.0"},
    {2, "1"},
    {1, ""},
};

TEST(StatusText, DownloadLineGivesUpHostRateAndTimeBeforeTheBytesDone) {
    // The full line has 99 columns, so it fits at 100 and gives way to the next form at 99. The
    // shortest, "12.0/200.0 MB", has 13 and fits at 14; below that it is cut to width - 1 columns:
    // 12 at width 13, 4 at width 5, none at width 1.
    expect_shown(download_forms(), download_cases);
}

TEST(StatusText, DownloadLineWithoutALengthShowsTheBytesDoneAlone) {
    // A total of 0 means that the length is unknown: the "of" part and the time left go, while the
    // rate needs just the bytes done and the seconds.
    expect_shown(download_progress_forms("h.test", 2.0, 0, 12000000),
                 {
                     {200, "Downloading the install agent from h.test: 12.0 MB, 6.0 MB/s"},
                     {60, "Downloading the install agent: 12.0 MB, 6.0 MB/s"},
                     {40, "Downloading the install agent: 12.0 MB"},
                     {21, "Downloading: 12.0 MB"},
                     {20, "12.0 MB"},
                     {10, "12.0 MB"},
                 });
}

TEST(StatusText, DownloadLineWithoutAHostStartsWithoutIt) {
    EXPECT_EQ(download_progress_forms("", 2.0, 200000000, 12000000).front(),
              "Downloading the install agent: 12.0 MB of 200.0 MB, 6.0 MB/s, 31 s left");
}

TEST(StatusText, RetryLineKeepsTheRetryCounted) {
    // The ellipsis counts as one column, so the first form has 40 and needs a width of 41. At 18
    // the shortest form loses its ellipsis and nothing else.
    expect_shown(download_retry_forms(2, 3),
                 {
                     {200, "Download interrupted, retrying (2 of 3)…"},
                     {41, "Download interrupted, retrying (2 of 3)…"},
                     {40, "Interrupted, retrying (2 of 3)…"},
                     {32, "Interrupted, retrying (2 of 3)…"},
                     {31, "Retrying (2 of 3)…"},
                     {19, "Retrying (2 of 3)…"},
                     {18, "Retrying (2 of 3)"},
                 });
}

TEST(StatusText, UnpackLineKeepsTheMegabytesWritten) {
    // 12.5 MB of 199.5 MB: written rounded down, the total up.
    expect_shown(unpack_progress_forms(12500000, 199500000),
                 {
                     {200, "Unpacking the installer: 12 MB of 200 MB…"},
                     {42, "Unpacking the installer: 12 MB of 200 MB…"},
                     {41, "Unpacking: 12 MB of 200 MB…"},
                     {40, "Unpacking: 12 MB of 200 MB…"},
                     {27, "12 MB of 200 MB…"},
                     {20, "12 MB of 200 MB…"},
                     {16, "12/200 MB…"},
                     {7, "12/200"},
                 });
}

TEST(StatusText, CutsNeverInsideACharacter) {
    // "é" is two bytes and one column; "…" three bytes and one column.
    const std::vector<std::string> forms = {"ééé…"};
    // The text has 9 bytes but 4 columns, so it fits at width 5; a count of bytes would cut it.
    // Width 2 leaves one column, which is both bytes of "é".
    EXPECT_EQ(status_text(forms, 5), "ééé…");
    EXPECT_EQ(status_text(forms, 4), "ééé");
    EXPECT_EQ(status_text(forms, 2), "é");
}

TEST(StatusText, NoFormsShowNothing) {
    // With an empty list there is no last form to cut, so the result has to be empty at a width
    // where text would fit.
    EXPECT_EQ(status_text({}, 80), "");
}

}  // namespace
