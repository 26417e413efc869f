#pragma once
// A model file cut short for the load tests: a copy holding the first part
// of the file, so that its tensor data runs past the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qd_test {

// The copy's path (whole + ".truncated"), or empty when it could not be made.
inline std::string cut_copy(const std::string& whole, double kept_fraction) {
    const std::string cut = whole + ".truncated";
    std::error_code ec;
    std::filesystem::copy_file(whole, cut, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return {};
    const auto size = std::filesystem::file_size(whole, ec);
    std::filesystem::resize_file(cut, static_cast<uintmax_t>(static_cast<double>(size) * kept_fraction), ec);
    EXPECT_FALSE(ec) << ec.message();
    return ec ? std::string() : cut;
}

}  // namespace qd_test
