/*
 * Turns a text list of tensor names and shapes into the test ControlNet and stores it as one model
 * file. The cached entry point passes a writer callback that builds the tensor list and hands it
 * to the tensor writer, so a list that cannot be read stops the write and its reason reaches the
 * caller.
 */
#include "test_model/control.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace qd_test {

bool test_control_net_tensors(std::vector<TestModelTensor>& tensors, std::string* error) {
    const std::string list_path = std::string(test_model_fixtures_dir()) + "/control/sd1_tensors.txt";
    std::ifstream list(list_path);
    if (!list) {
        if (error) *error = "cannot read " + list_path;
        return false;
    }
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, dims;
        ls >> name >> dims;
        TestModelTensor t;
        t.name = name;
        // A dims column of "320,4,3,3" gives four axes and so F16 below; "320" gives one axis, and
        // the tensor is not marked F16.
        std::stringstream ds(dims);
        std::string d;
        while (std::getline(ds, d, ',')) t.torch_shape.push_back(std::stoll(d));
        t.f16 = t.torch_shape.size() >= 2;
        t.value_name = name;
        t.value_shape = t.torch_shape;
        tensors.push_back(std::move(t));
    }
    return true;
}

bool write_test_control_net(const std::string& path, TestModelFormat format, std::string* error) {
    // Refused before the list is read, so nothing is written to path.
    if (format == TestModelFormat::Diffusers) {
        if (error) *error = "the test ControlNet has no diffusers form";
        return false;
    }
    std::vector<TestModelTensor> tensors;
    return test_control_net_tensors(tensors, error) && write_tensor_file(path, format, tensors, error);
}

std::string ensure_test_control_net(TestModelFormat format, std::string* error) {
    const std::string name =
        format == TestModelFormat::GGUF ? "control_net_sd1.gguf" : "control_net_sd1.safetensors";
    return ensure_cached_model(
        name, [format](const std::string& path, std::string* err) { return write_test_control_net(path, format, err); },
        error);
}

}  // namespace qd_test
