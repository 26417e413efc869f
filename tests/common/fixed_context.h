#pragma once
// Stands in for a context's text encoder in whole-run tests whose reference
// leaves the encoder out: every request is conditioned on the same rows, the
// fixture stream `name` of [width, rows] (a reference script reads the same
// stream by name), so the run compares everything after the encoder.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/fixture_model.h"
#include "conditioning/conditioner.h"

namespace qd_test {

class FixedContext : public Conditioner {
public:
    FixedContext(std::string name, int64_t width, int64_t rows) : name_(std::move(name)), width_(width), rows_(rows) {}
    SDCondition get_learned_condition(int, const ConditionerParams&) override {
        SDCondition c;
        c.context = fixture_input(name_, {width_, rows_});
        return c;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_done() override {}

private:
    std::string name_;
    int64_t width_, rows_;
};

}  // namespace qd_test
