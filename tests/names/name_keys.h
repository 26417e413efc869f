#pragma once
// Reads a key-list fixture from tests/fixtures/names/: one tensor name per
// line, empty lines skipped. A missing file reads as an empty list.
#include <fstream>
#include <string>
#include <vector>

#include "common/source_paths.h"

inline std::vector<std::string> read_keys(const std::string& file) {
    std::ifstream in(std::string(QD_FIXTURES) + "/names/" + file);
    std::vector<std::string> keys;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            keys.push_back(line);
        }
    }
    return keys;
}
