#pragma once
// Ideogram 4 reads only its layer count from a checkpoint; the tests that
// run it small replace the other sizes here. Production code never includes
// this header.
// Names the overridden code's types without including its header, so that
// the code can include this one.
namespace Ideogram4 {
struct Ideogram4Config;
}

namespace ideogram4_sizes_testing {

// Sizes a runner built afterwards starts from (its layer count is still
// read from the names).
void set_config(const Ideogram4::Ideogram4Config& config);
// Back to the published sizes.
void reset();

}  // namespace ideogram4_sizes_testing
