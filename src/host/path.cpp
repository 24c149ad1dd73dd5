/*
 * Plain concatenation without normalising: an absolute `name` is still appended after `directory`.
 */
#include "host/path.h"

#include "installer_names.h"

std::string join_path(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == path_separator[0]) {
        return directory + name;
    }
    return directory + path_separator + name;
}
