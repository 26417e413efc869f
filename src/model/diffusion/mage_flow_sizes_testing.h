#pragma once
// Replaces the fixed sizes of the Mage Flow network for the tests that run
// it small; production code never includes this header.
#include "model/diffusion/mage_flow.h"

namespace mage_flow_sizes_testing {

void set_sizes(const MageFlow::MageFlowSizes& sizes);
// Back to the published sizes.
void reset();

}  // namespace mage_flow_sizes_testing
