#pragma once
// The operation profile of the network benches (QD_BENCH_OP_PROFILE=1): every
// node runs as its own computation through the engine's evaluation hook, and
// the time of each operation kind (custom operations by the name of their
// function, read from the binary's symbol table) is printed after the timed
// calls, sorted by share: where the time goes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml.h"

namespace qd_bench {

// Function names of a loaded binary from its own ELF symbol table (.symtab
// lists functions of internal linkage too, which the dynamic symbols that
// dladdr reads do not). Read once per binary, on the first lookup.
class SymbolNames {
public:
    // The name of the function at `offset` from the binary's load address,
    // demangled, without its parameter list or anonymous namespace; empty
    // when the binary has no symbol table (stripped) or no such function.
    std::string at(const std::string& path, uint64_t offset) {
        auto it = tables_.find(path);
        if (it == tables_.end()) {
            it = tables_.emplace(path, read(path)).first;
        }
        const auto& t = it->second;
        auto f = std::upper_bound(t.begin(), t.end(), offset,
                                  [](uint64_t o, const Func& fn) { return o < fn.start; });
        if (f == t.begin() || offset >= (f - 1)->start + (f - 1)->size) {
            return {};
        }
        return readable((f - 1)->name);
    }

    // A symbol's name demangled, without its parameter list or anonymous
    // namespace.
    static std::string readable(const std::string& mangled) {
        int status = 0;
        char* d    = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        std::string n = status == 0 && d != nullptr ? d : mangled;
        std::free(d);
        const std::string anon = "(anonymous namespace)::";
        for (size_t at; (at = n.find(anon)) != std::string::npos;) n.erase(at, anon.size());
        // Drop the parameter list (and any clone suffix after it).
        int depth = 0;
        for (size_t i = 0; i < n.size(); i++) {
            if (n[i] == '<') depth++;
            if (n[i] == '>') depth--;
            if (n[i] == '(' && depth == 0) return n.substr(0, i);
        }
        return n;
    }

private:
    struct Func {
        uint64_t start, size;
        std::string name;
    };
    std::map<std::string, std::vector<Func>> tables_;

    static std::vector<Func> read(const std::string& path) {
        std::vector<Func> out;
        std::ifstream in(path, std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Elf64_Ehdr eh;
        if (b.size() < sizeof(eh)) return out;
        std::memcpy(&eh, b.data(), sizeof(eh));
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
            eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > b.size()) {
            return out;
        }
        std::vector<Elf64_Shdr> sh(eh.e_shnum);
        std::memcpy(sh.data(), b.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
        for (const Elf64_Shdr& h : sh) {
            if (h.sh_type != SHT_SYMTAB || h.sh_link >= sh.size()) continue;
            const Elf64_Shdr& strs = sh[h.sh_link];
            if (h.sh_offset + h.sh_size > b.size() || strs.sh_offset + strs.sh_size > b.size()) continue;
            for (uint64_t o = 0; o + sizeof(Elf64_Sym) <= h.sh_size; o += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, b.data() + h.sh_offset + o, sizeof(sym));
                if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strs.sh_size) continue;
                const char* name = b.data() + strs.sh_offset + sym.st_name;
                out.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, strs.sh_size - sym.st_name))});
            }
        }
        std::sort(out.begin(), out.end(), [](const Func& a, const Func& c) { return a.start < c.start; });
        return out;
    }
};

// Per-operation timing through the engine's evaluation hook: asking for
// every node makes each node its own computation, so the time between two
// answers is that node's (plus one thread wake-up).
struct OpProfile {
    std::map<std::string, std::pair<double, int64_t>> seconds;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::map<void*, std::string> names;  // custom operation function -> name
    std::set<std::string> taken;         // names given so far
    SymbolNames symbols;
    // QD_BENCH_OP_PROFILE=2: each kind split by the shapes of its output and
    // first two sources (which layers of a kind take the time).
    bool by_shape = false;

    static std::string shape(const ggml_tensor* t) {
        if (t == nullptr) return "-";
        char buf[96];
        std::snprintf(buf, sizeof(buf), "%lldx%lldx%lldx%lld", static_cast<long long>(t->ne[0]),
                      static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]),
                      static_cast<long long>(t->ne[3]));
        return buf;
    }

    std::string key(const ggml_tensor* t) {
        std::string k = kind(t);
        if (by_shape) {
            k += " " + shape(t) + " <- " + shape(t->src[0]) + ", " + shape(t->src[1]);
            // A packed operand (a weight packing node) by its weight's shape.
            if (t->src[1] != nullptr && t->src[1]->op == GGML_OP_CUSTOM && t->src[1]->src[0] != nullptr) {
                k += " (" + shape(t->src[1]->src[0]) + ")";
            }
        }
        return k;
    }

    // A node's operation; custom operations by the name of their function.
    std::string kind(const ggml_tensor* t) {
        if (t->op != GGML_OP_CUSTOM) {
            return ggml_op_desc(t);
        }
        void* fun = nullptr;
        std::memcpy(&fun, t->op_params, sizeof(fun));
        auto known = names.find(fun);
        if (known != names.end()) {
            return known->second;
        }
        std::string name;
        Dl_info info{};
        if (dladdr(fun, &info) != 0) {
            if (info.dli_sname != nullptr) {
                name = SymbolNames::readable(info.dli_sname);
            } else {
                const uint64_t offset =
                    static_cast<uint64_t>(static_cast<char*>(fun) - static_cast<char*>(info.dli_fbase));
                // The main program's dli_fname is argv[0] as typed; its file is
                // /proc/self/exe whatever the working directory.
                const bool main_program = info.dli_fbase == main_base();
                name = symbols.at(main_program ? "/proc/self/exe" : info.dli_fname, offset);
                if (name.empty()) {
                    char buf[64];
                    std::snprintf(buf, sizeof(buf), "CUSTOM+0x%llx", static_cast<unsigned long long>(offset));
                    name = buf;
                }
            }
        }
        if (name.empty()) name = "CUSTOM";
        // Functions of internal linkage in different files may share a
        // name: number the later ones rather than add their times together.
        const std::string base = name;
        for (int n = 2; taken.count(name) != 0; n++) name = base + " #" + std::to_string(n);
        taken.insert(name);
        names.emplace(fun, name);
        return name;
    }

    // Load address of the main program (dladdr of one of its own functions).
    static void* main_base() {
        static void* base = [] {
            Dl_info self{};
            return dladdr(reinterpret_cast<void*>(&main_base), &self) != 0 ? self.dli_fbase : nullptr;
        }();
        return base;
    }

    static bool hook(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<OpProfile*>(data);
        if (ask) {
            self->last = std::chrono::steady_clock::now();
            return true;
        }
        auto& s = self->seconds[self->key(t)];
        s.first += std::chrono::duration<double>(std::chrono::steady_clock::now() - self->last).count();
        s.second++;
        return true;
    }

    void print() const {
        std::vector<std::pair<double, std::string>> rows;
        double total = 0.0;
        for (const auto& e : seconds) {
            rows.push_back({e.second.first, e.first + " x" + std::to_string(e.second.second)});
            total += e.second.first;
        }
        std::sort(rows.rbegin(), rows.rend());
        std::fprintf(stderr, "operation profile: %.3f s in nodes\n", total);
        for (const auto& r : rows) {
            std::fprintf(stderr, "  %6.2f %%  %8.3f s  %s\n", 100.0 * r.first / total, r.first, r.second.c_str());
        }
    }
};

inline OpProfile* op_profile() {
    static OpProfile* p = [] {
        const char* v = std::getenv("QD_BENCH_OP_PROFILE");
        if (v == nullptr || std::atoi(v) == 0) return static_cast<OpProfile*>(nullptr);
        auto* prof     = new OpProfile();
        prof->by_shape = std::atoi(v) == 2;
        return prof;
    }();
    return p;
}

// Installs the profile's hook for the calls between start() and stop() (the
// hook is honoured by the runner's single-backend computation); without
// QD_BENCH_OP_PROFILE both do nothing.
inline void op_profile_start() {
    OpProfile* prof = op_profile();
    if (prof == nullptr) return;
    GGMLRunnerPlacementHooks hooks = ggml_runner_placement_hooks();
    hooks.single_backend_compute = [](ggml_backend_t backend, ggml_cgraph* gf) {
        return sd_backend_graph_compute_with_eval_callback(backend, gf, OpProfile::hook, op_profile());
    };
    ggml_runner_set_placement_hooks(hooks);
    prof->seconds.clear();
}

inline void op_profile_stop() {
    OpProfile* prof = op_profile();
    if (prof == nullptr) return;
    GGMLRunnerPlacementHooks hooks = ggml_runner_placement_hooks();
    hooks.single_backend_compute = nullptr;
    ggml_runner_set_placement_hooks(hooks);
    prof->print();
}

}  // namespace qd_bench
