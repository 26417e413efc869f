// Writes the seeded random SD 1.x test model set into a directory:
//   make_test_model <dir>  ->  <dir>/sd1-test.safetensors, <dir>/sd1-test.gguf,
//                              <dir>/sd1-test-diffusers/ (a diffusers folder)
// Prints the paths. An optional second argument (safetensors, gguf or
// diffusers) writes only that layout. Nothing it writes belongs in the repository.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "test_model/test_model.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <output dir> [safetensors|gguf|diffusers]\n", argv[0]);
        return 2;
    }
    const std::string only = argc == 3 ? argv[2] : "";
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    const struct {
        const char* kind;
        const char* file;
        qd_test::TestModelFormat format;
    } outputs[] = {{"safetensors", "sd1-test.safetensors", qd_test::TestModelFormat::Safetensors},
                   {"gguf", "sd1-test.gguf", qd_test::TestModelFormat::GGUF},
                   {"diffusers", "sd1-test-diffusers", qd_test::TestModelFormat::Diffusers}};
    bool known = only.empty();
    for (const auto& o : outputs) {
        known = known || only == o.kind;
    }
    if (!known) {
        std::fprintf(stderr, "make_test_model: unknown layout '%s'\n", only.c_str());
        return 2;
    }
    for (const auto& o : outputs) {
        if (!only.empty() && only != o.kind) {
            continue;
        }
        const std::string path = dir + "/" + o.file;
        std::string error;
        if (!qd_test::write_test_model(path, o.format, qd_test::test_model_fixtures_dir(), &error)) {
            std::fprintf(stderr, "make_test_model: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
