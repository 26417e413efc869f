// Writes the seeded random SD 1.x test model set into a directory:
//   make_test_model <dir>  ->  <dir>/sd1-test.safetensors, <dir>/sd1-test.gguf,
//                              <dir>/sd1-test-diffusers/ (a diffusers folder)
// Prints the paths. An optional second argument (safetensors, gguf or
// diffusers) writes only that layout; --help prints the usage. Nothing it
// writes belongs in the repository.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "test_model/test_model.h"

namespace {

const struct {
    const char* kind;
    const char* file;
    qd_test::TestModelFormat format;
} kOutputs[] = {{"safetensors", "sd1-test.safetensors", qd_test::TestModelFormat::Safetensors},
                {"gguf", "sd1-test.gguf", qd_test::TestModelFormat::GGUF},
                {"diffusers", "sd1-test-diffusers", qd_test::TestModelFormat::Diffusers}};

void usage(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "usage: %s <output dir> [safetensors|gguf|diffusers]\n"
                 "Writes the seeded random SD 1.x test set (CLIP-L text encoder, a small UNet, a KL\n"
                 "autoencoder) into <output dir>, which is created when missing, and prints the paths:\n"
                 "  sd1-test.safetensors, sd1-test.gguf, sd1-test-diffusers/ (all three by default,\n"
                 "  about 330 MB each; a layout name writes only that one)\n",
                 argv0);
}

}  // namespace

int main(int argc, char** argv) {
    // Every argument is checked before anything is written: a mistyped
    // option must not leave a folder of that name with the set in it.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    if (argc != 2 && argc != 3) {
        usage(stderr, argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string only = argc == 3 ? argv[2] : "";
    if (dir.empty() || dir[0] == '-') {
        std::fprintf(stderr, "make_test_model: '%s' is not an output folder (to name one starting with '-', write ./%s)\n",
                     dir.c_str(), dir.c_str());
        usage(stderr, argv[0]);
        return 2;
    }
    bool known = only.empty();
    for (const auto& o : kOutputs) {
        known = known || only == o.kind;
    }
    if (!known) {
        std::fprintf(stderr, "make_test_model: unknown layout '%s'\n", only.c_str());
        usage(stderr, argv[0]);
        return 2;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make_test_model: cannot create '%s': %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    for (const auto& o : kOutputs) {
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
