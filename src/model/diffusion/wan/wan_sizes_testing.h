#pragma once
// Replaces the widths and layer counts of the WAN variant table for the
// tests that run the network at a small size; production code never
// includes this header.
#include <cstdint>

namespace wan_sizes_testing {

struct Sizes {
    int small_layers = 30;  // the layer count of the 1.3B / 5B rows
    int large_layers = 40;  // the layer count of the 14B rows
    int64_t dim      = 0;   // 0: the table's width of each row
    int64_t ffn_dim  = 0;
    int64_t heads    = 0;
    int64_t text_dim = 0;   // 0: 4096
};

void set_sizes(const Sizes& sizes);
// Back to the published table.
void reset();

}  // namespace wan_sizes_testing
