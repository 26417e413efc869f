// shape_sweep: the shape-mutation sweep over the families' tiny test sets
// (tests/hostile/shape_sweep.h). Each case loads a set with one tensor's
// shape changed and asks for one image in a child process; the sweep prints
// every case that did not end in a refused load (failed requests with their
// message, images, faults), then the counts per family. Exit status 1 when
// any case ended in a signal, a hang or a failure without a message.
//
//   shape_sweep [-j N] [--timeout S] [--sample N] [--only NAME_END]... [--dir D] [--baseline] [--count] [--list] [family ...]
//
// Families: every one with a tiny test set (tests/hostile/shape_sweep_families.cpp;
// all by default). --sample N keeps every N-th case; --only keeps the tensors
// whose names end so; --baseline runs each unchanged set once instead;
// --count only prints the number of cases, --list also each changed tensor
// (with its first change); -j N
// runs N children at once (default 3); --help prints the usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostile/shape_sweep.h"

namespace {

void usage(std::FILE* to, const char* argv0) {
    std::fprintf(to,
                 "usage: %s [-j N] [--timeout S] [--sample N] [--only NAME_END]... [--dir D] [--baseline] [--count] "
                 "[--list] [family ...]\n"
                 "Loads each family's tiny test set with one tensor's shape changed and asks for one image, in\n"
                 "child processes; prints every case that did not end in a refused load, then the counts.\n"
                 "Exit status 1 when a case ended in a signal, a hang or a failure without a message.\n"
                 "  -j N             children at once, 1 or more (default 3)\n"
                 "  --timeout S      seconds before a child counts as hung, 1 or more (default 120)\n"
                 "  --sample N       keep every N-th case, 1 or more (default 1: all)\n"
                 "  --only NAME_END  keep the tensors whose names end so (repeatable; default all)\n"
                 "  --dir D          folder for the changed sets (default a new one in the temporary folder)\n"
                 "  --baseline       run each unchanged set once instead\n"
                 "  --count          print the number of cases only; --list also each changed tensor\n"
                 "  family           the families to sweep (default all):",
                 argv0);
    for (const auto& f : qd_sweep::families()) std::fprintf(to, " %s", f.name.c_str());
    std::fprintf(to, "\n");
}

int refuse(const char* argv0, const std::string& why) {
    std::fprintf(stderr, "shape_sweep: %s\n", why.c_str());
    usage(stderr, argv0);
    return 2;
}

// A whole decimal number from 1 to max, nothing else.
bool positive(const std::string& text, long max, long* out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::atol(text.c_str());
    if (v < 1 || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    int jobs = 3, timeout_s = 120;
    size_t sample = 1;
    std::string dir = (std::filesystem::temp_directory_path() / ("qd_shape_sweep_" + std::to_string(::getpid()))).string();
    bool baseline = false, count_only = false, list = false;
    std::vector<std::string> names, only;
    // Every argument is checked before the folder is made or a set written.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-j" || a == "--timeout" || a == "--sample" || a == "--dir" || a == "--only") {
            if (i + 1 >= argc) return refuse(argv[0], a + " needs a value");
            const std::string v = argv[++i];
            long n = 0;
            if (a == "-j" || a == "--timeout" || a == "--sample") {
                if (!positive(v, a == "-j" ? 256 : 1000000, &n)) {
                    return refuse(argv[0], a + " takes a whole number from 1, not '" + v + "'");
                }
                if (a == "-j") jobs = static_cast<int>(n);
                if (a == "--timeout") timeout_s = static_cast<int>(n);
                if (a == "--sample") sample = static_cast<size_t>(n);
            }
            if (a == "--dir") {
                if (v.empty()) return refuse(argv[0], "--dir needs a folder");
                dir = v;
            }
            if (a == "--only") only.push_back(v);
        } else if (a == "--list") {
            list = count_only = true;
        } else if (a == "--count") {
            count_only = true;
        } else if (a == "--baseline") {
            baseline = true;
        } else if (!a.empty() && a[0] != '-') {
            if (qd_sweep::find_family(a) == nullptr) return refuse(argv[0], "unknown family '" + a + "'");
            names.push_back(a);
        } else {
            return refuse(argv[0], "unknown option '" + a + "'");
        }
    }
    if (names.empty()) {
        for (const auto& f : qd_sweep::families()) names.push_back(f.name);
    }
    ::mkdir(dir.c_str(), 0700);
    bool faults = false;
    std::vector<std::string> summary;
    for (const std::string& name : names) {
        const qd_sweep::Family* family = qd_sweep::find_family(name);
        std::vector<qd_test::TestModelTensor> set;
        std::string error;
        if (!family->tensors(set, &error)) {
            std::fprintf(stderr, "shape_sweep: %s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
        // The unchanged set first shows that the family loads and generates
        // at all, so that its refusals are the changes' doing.
        const std::vector<qd_sweep::Case> cases =
            baseline ? std::vector<qd_sweep::Case>{{0, "unchanged", set.at(0).torch_shape}}
                     : qd_sweep::cases(set, sample, only);
        std::printf("%s: %zu tensors, %zu cases\n", name.c_str(), set.size(), cases.size());
        std::fflush(stdout);
        if (list) {
            size_t last = set.size();
            for (const qd_sweep::Case& c : cases) {
                if (c.tensor == last) continue;
                last = c.tensor;
                std::printf("  %s\n", qd_sweep::describe(set, c).c_str());
            }
        }
        if (count_only) continue;
        std::map<qd_sweep::Outcome, size_t> counts;
        qd_sweep::run(*family, set, cases, dir, jobs, timeout_s, [&](size_t i, const qd_sweep::Result& r) {
            counts[r.outcome]++;
            // Refused loads are the common case; a failed request shows a
            // mismatch only the graph build or the request's own checks saw.
            if (r.outcome != qd_sweep::Outcome::RefusedLoad || baseline) {
                std::printf("  %s: %s%s: %s\n", qd_sweep::outcome_name(r.outcome),
                            qd_sweep::describe(set, cases[i]).c_str(),
                            r.signal != 0 ? (" signal " + std::to_string(r.signal)).c_str() : "", r.message.c_str());
                std::fflush(stdout);
            }
        });
        std::string line = name + ": " + std::to_string(cases.size()) + " cases";
        for (const auto& kv : counts) {
            line += ", " + std::to_string(kv.second) + " " + qd_sweep::outcome_name(kv.first);
            faults = faults || qd_sweep::is_fault(kv.first);
        }
        summary.push_back(line);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    ::rmdir(dir.c_str());
    std::printf("\n");
    for (const auto& line : summary) std::printf("%s\n", line.c_str());
    return faults ? 1 : 0;
}
