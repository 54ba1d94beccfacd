#include <cstring>
#include <iostream>

namespace {

void printUsage(std::ostream& out) {
    out << "Usage:\n"
           "  main                                   run the gateway service\n"
           "  main --provision [options]             set the administrator account and settings\n"
           "  main --export-bundle <file|-> [--work-dir <dir>]\n"
           "  main --import-bundle <file|-> [--work-dir <dir>]\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Service mode is not wired up yet: say how the program is called.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(std::cout);
        return 0;
    }
    printUsage(std::cerr);
    return 2;
}
