#pragma once
// Shape mutations of the families' tiny test sets: one tensor at a time gets
// one dimension changed (one smaller, one larger, or its outermost axis
// dropped), and a child process loads the changed set through the exported
// functions and asks for one small image. Every case has to end in a refused
// load or a failed request, each with a message; a signal, a hang or a
// failure without a message is a fault of the engine.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_model/test_model.h"

namespace qd_sweep {

// How a child asks for its one result.
enum class Request {
    Image,               // qd_sd_load and qd_sd_generate, the exported calls
    ImageWithReference,  // generate_image with one reference image
    Video,               // generate_video: a short clip
    VideoFromImage,      // generate_video from a start image
    TinyAutoencoder,     // the set is a tiny autoencoder file taken beside the
                         // family's companion model; generate_image
    Upscale,             // the set is an upscaler file; new_upscaler_ctx, upscale
};

struct Family {
    std::string name;
    // The whole set, in file order.
    std::function<bool(std::vector<qd_test::TestModelTensor>&, std::string*)> tensors;
    // Size records the set needs in force while it loads (run in the child).
    std::function<void()> set_sizes;
    int width  = 64;
    int height = 48;
    Request request = Request::Image;
    // The unchanged model a set of one component is taken beside (the tiny
    // autoencoder's); empty for a whole set.
    std::function<bool(std::vector<qd_test::TestModelTensor>&, std::string*)> companion = nullptr;
};

// Every family the sweep knows, in a fixed order (shape_sweep_families.cpp).
const std::vector<Family>& families();
const Family* find_family(const std::string& name);

struct Case {
    size_t tensor = 0;        // index into the set
    std::string change;       // e.g. "axis 1 smaller"
    std::vector<int64_t> shape;  // the new PyTorch shape
};

// One tensor per block kind (the name with its block indices blanked, first
// in file order), each with every axis one smaller (when above 1) and one
// larger, and its outermost axis dropped. sample_every > 1 keeps every n-th
// case of that list (from the first), for a short run; a non-empty `only`
// keeps the tensors whose names end with one of its entries.
std::vector<Case> cases(const std::vector<qd_test::TestModelTensor>& set, size_t sample_every = 1,
                        const std::vector<std::string>& only = {});
// "name [old shape] -> [new shape] (change)".
std::string describe(const std::vector<qd_test::TestModelTensor>& set, const Case& c);

enum class Outcome {
    RefusedLoad,     // qd_sd_load failed with a message
    FailedRequest,   // loaded, qd_sd_generate failed with a message
    Generated,       // loaded and wrote an image
    Silent,          // a failure without a message
    Signal,          // the child ended by a signal
    Hang,            // the child was stopped after the time limit
    NotRun,          // the case could not be set up (file not written)
};
const char* outcome_name(Outcome o);

struct Result {
    Outcome outcome = Outcome::NotRun;
    int signal      = 0;
    std::string message;  // the failure's message, or the set-up error
};

// Runs the cases of one family, at most `jobs` children at a time, each
// stopped after timeout_s seconds. Files go to dir (removed after each
// case). report (may be empty) is called in the parent as each case ends.
std::vector<Result> run(const Family& family, const std::vector<qd_test::TestModelTensor>& set,
                        const std::vector<Case>& cases, const std::string& dir, int jobs, int timeout_s,
                        const std::function<void(size_t index, const Result&)>& report);

// One case of a family's set; the family and set outlive the run.
struct Job {
    const Family* family                       = nullptr;
    const std::vector<qd_test::TestModelTensor>* set = nullptr;
    Case change;
};
// The same over cases of several families, in one pool of children.
std::vector<Result> run(const std::vector<Job>& jobs, const std::string& dir, int max_children, int timeout_s,
                        const std::function<void(size_t index, const Result&)>& report);

// True for the outcomes the engine must never give.
inline bool is_fault(Outcome o) {
    return o == Outcome::Silent || o == Outcome::Signal || o == Outcome::Hang;
}

}  // namespace qd_sweep
