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
// runs N children at once (default 3).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hostile/shape_sweep.h"

int main(int argc, char** argv) {
    int jobs = 3, timeout_s = 120;
    size_t sample = 1;
    std::string dir = (std::filesystem::temp_directory_path() / ("qd_shape_sweep_" + std::to_string(::getpid()))).string();
    bool baseline = false, count_only = false, list = false;
    std::vector<std::string> names, only;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if ((a == "-j" || a == "--timeout" || a == "--sample" || a == "--dir" || a == "--only") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "-j") jobs = std::atoi(v.c_str());
            if (a == "--timeout") timeout_s = std::atoi(v.c_str());
            if (a == "--sample") sample = static_cast<size_t>(std::atoll(v.c_str()));
            if (a == "--dir") dir = v;
            if (a == "--only") only.push_back(v);
        } else if (a == "--list") {
            list = count_only = true;
        } else if (a == "--count") {
            count_only = true;
        } else if (a == "--baseline") {
            baseline = true;
        } else if (!a.empty() && a[0] != '-') {
            names.push_back(a);
        } else {
            std::fprintf(stderr, "usage: %s [-j N] [--timeout S] [--sample N] [--only NAME_END]... [--dir D] [--baseline] [--count] [--list] [family ...]\n",
                         argv[0]);
            return 2;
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
        if (family == nullptr) {
            std::fprintf(stderr, "shape_sweep: unknown family '%s'\n", name.c_str());
            return 2;
        }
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
