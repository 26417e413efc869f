// names_convert <version> [prefix]: converts the tensor names read one per
// line from standard input and writes the engine names one per line. Used by
// tools/dump_keys.py --roundtrip to check conversions against the reference
// implementation's own checkpoint converters.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "names/name_conversion.h"

namespace {

void usage(std::ostream& to) {
    to << "usage: names_convert <version 0-" << VERSION_COUNT << "> [prefix] < names\n"
       << "Reads tensor names one per line, writes the engine's names one per line.\n"
       << "  version  the model version's number (" << VERSION_COUNT << ": none, the names' own form)\n"
       << "  prefix   put before each name read (default none)\n";
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(std::cout);
            return 0;
        }
    }
    if (argc < 2 || argc > 3) {
        usage(std::cerr);
        return 2;
    }
    // Digits only: stoi would take "4x" as 4.
    const std::string text = argv[1];
    int version = -1;
    if (!text.empty() && text.size() <= 3 && text.find_first_not_of("0123456789") == std::string::npos) {
        version = std::atoi(text.c_str());
    }
    if (version < 0 || version > VERSION_COUNT) {
        std::cerr << "names_convert: the version is a whole number from 0 to " << VERSION_COUNT << ", not '" << text
                  << "'\n";
        usage(std::cerr);
        return 2;
    }
    const std::string prefix = argc > 2 ? argv[2] : "";
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << convert_tensor_name(prefix + line, static_cast<SDVersion>(version)) << '\n';
    }
    return 0;
}
