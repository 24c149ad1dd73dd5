// Compares is_carried_agent_name() with a model of the names a carried
// agent archive may have: "InstallAgent.zip", or "InstallAgent_", anything
// but "/", ".zip", case and all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "installer_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "InstallAgent_";
    const std::string suffix = ".zip";
    const bool expected =
        name == "InstallAgent.zip" ||
        (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
         name.substr(name.size() - suffix.size()) == suffix && name.find('/') == std::string::npos);
    if (is_carried_agent_name(name) != expected) {
        abort();
    }
    return 0;
}
