#include "host/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(UrlForTrace, HidesCredentialsQueriesAndFragments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://downloads.example/a/InstallAgent.zip",
         "https://downloads.example/a/InstallAgent.zip"},
        {"https://user:pass@host:8443/a.zip", "https://<hidden>@host:8443/a.zip"},
        {"https://user@host", "https://<hidden>@host"},
        {"https://host/a.zip?X-Amz-Signature=abc&t=1", "https://host/a.zip?<hidden>"},
        {"https://host/a.zip#frag", "https://host/a.zip#<hidden>"},
        {"https://u:p@host?q#f", "https://<hidden>@host?<hidden>"},
        // An @ in the path or query is no credential.
        {"https://host/a@b.zip", "https://host/a@b.zip"},
        {"https://host/a.zip?to=me@there", "https://host/a.zip?<hidden>"},
        // Without a scheme, as libcurl takes it (for HTTPS).
        {"u:p@host/a.zip?s", "<hidden>@host/a.zip?<hidden>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_for_trace(c.first), c.second) << c.first;
    }
}

}  // namespace
