// names_convert <version> [prefix]: converts the tensor names read one per
// line from standard input and writes the engine names one per line. Used by
// tools/dump_keys.py --roundtrip to check conversions against the reference
// implementation's own checkpoint converters.
#include <iostream>
#include <string>

#include "names/name_conversion.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: names_convert <version 0-47> [prefix] < names\n";
        return 2;
    }
    int version = 0;
    try {
        version = std::stoi(argv[1]);
    } catch (...) {
        version = -1;
    }
    if (version < 0 || version > VERSION_COUNT) {
        std::cerr << "names_convert: version must be 0 to 47\n";
        return 2;
    }
    const std::string prefix = argc > 2 ? argv[2] : "";
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << convert_tensor_name(prefix + line, static_cast<SDVersion>(version)) << '\n';
    }
    return 0;
}
