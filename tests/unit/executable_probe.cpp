// A helper program of the unit tests, not a test: ExecutableTest starts it
// under other names (links, copies, odd file names) and reads back what the
// library found out about the running program, which it writes to the file
// named by its one argument as executable_path(), a NUL, executable_directory().
#include <fstream>
#include <string>

#include "host/executable.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    std::ofstream record(argv[1], std::ios::binary | std::ios::trunc);
    record << executable_path() << '\0' << executable_directory();
    record.close();
    return record ? 0 : 1;
}
