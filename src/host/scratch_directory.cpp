#include "host/scratch_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "bootstrap/constants.h"
#include "host/command.h"

namespace {

// "--" so that a relative path beginning with "-" is not read as an option.
void remove_tree(const std::string& path) {
    run_command("rm -rf -- " + shell_quote(path));
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
    std::string name = scratch_template;
    if (mkdtemp(&name[0]) != nullptr) {
        path_ = name;
    }
}

ScratchDirectory::~ScratchDirectory() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

void remove_if_exists(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return;
    }
    remove_tree(path);
}
