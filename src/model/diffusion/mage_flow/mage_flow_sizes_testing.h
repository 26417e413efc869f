#pragma once
// Replaces the fixed sizes of the Mage Flow network for the tests that run
// it small; production code never includes this header.
// Names the overridden code's types without including its header, so that
// the code can include this one.
namespace MageFlow {
struct MageFlowSizes;
}

namespace mage_flow_sizes_testing {

void set_sizes(const MageFlow::MageFlowSizes& sizes);
// Back to the published sizes.
void reset();

}  // namespace mage_flow_sizes_testing
