// Compares is_local_archive_name() with a model of the names a carried
// agent archive may have: "InstallAgent_", anything, ".zip", case and all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "InstallAgent_";
    const std::string suffix = ".zip";
    const bool expected = name.size() >= prefix.size() + suffix.size() &&
                          name.rfind(prefix, 0) == 0 &&
                          name.substr(name.size() - suffix.size()) == suffix;
    if (is_local_archive_name(name) != expected) {
        abort();
    }
    return 0;
}
