/*
 * Probes the CPU once, lowers the result to the environment's cap and answers the public queries
 * from that cached copy. Detection builds each level on the narrower one, so a missing AVX2, FMA
 * or F16C also rules out AVX-512, VNNI and BF16. Later changes to the variable have no effect.
 */
#include "core/kernels/cpu_isa.h"

#include <cstdlib>
#include <cstring>

#if defined(QD_GEMM_X86)
#include <cpuid.h>
#endif

namespace {

struct Features {
    // The false defaults are the final answer where QD_GEMM_X86 is not defined, since detect()
    // then probes nothing.
    bool avx2 = false, avx512 = false, vnni = false, bf16 = false;
};

Features detect() {
    Features f;
#if defined(QD_GEMM_X86)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // F16C from cpuid itself: not every compiler's __builtin_cpu_supports
    // knows its name.
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    f.avx2          = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    f.avx512        = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    f.vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
    // Leaf 7, sub-leaf 1: EAX bit 5 is AVX512_BF16.
    f.bf16 = f.avx512 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & (1u << 5)) != 0;
#endif
    return f;
}

const Features& features() {
    static const Features f = [] {
        Features d          = detect();
        const QdCpuIsa cap  = qd_cpu_isa_cap();
        // The cap only clears flags, never sets them: avx2 (1) drops the three AVX-512 flags here
        // and keeps AVX2, while generic (0) passes both tests and drops all four.
        if (cap < QdCpuIsa::avx512) d.avx512 = d.vnni = d.bf16 = false;
        if (cap < QdCpuIsa::avx2) d.avx2 = false;
        return d;
    }();
    return f;
}

}  // namespace

QdCpuIsa qd_cpu_isa_parse(const char* value) {
    // The match is exact and case-sensitive, so "AVX2" falls through to no cap.
    if (value != nullptr && std::strcmp(value, "avx2") == 0) return QdCpuIsa::avx2;
    if (value != nullptr && std::strcmp(value, "generic") == 0) return QdCpuIsa::generic;
    return QdCpuIsa::avx512;
}

QdCpuIsa qd_cpu_isa_cap() {
    static const QdCpuIsa cap = qd_cpu_isa_parse(std::getenv("QD_CPU_ISA"));
    return cap;
}

bool qd_cpu_avx2() {
    return features().avx2;
}

bool qd_cpu_avx512() {
    return features().avx512;
}

bool qd_cpu_avx512_vnni() {
    return features().vnni;
}

bool qd_cpu_avx512_bf16() {
    return features().bf16;
}
