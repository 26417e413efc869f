#pragma once
// The widest x86 instruction set the CPU kernels may use: what the running
// CPU has, capped by the environment variable QD_CPU_ISA where it is set
// ("avx2": every kernel keeps its AVX2 form or a narrower one; "generic":
// the baseline forms; anything else, or unset: no cap). The variable is
// read once, on the first question; benchmarks use it to compare the
// AVX-512 kernels with the AVX2 ones on one machine.
#include <cstdint>

enum class QdCpuIsa { generic = 0, avx2 = 1, avx512 = 2 };

// The cap a value of QD_CPU_ISA gives (null or unknown: avx512, no cap).
QdCpuIsa qd_cpu_isa_parse(const char* value);

// The cap in force.
QdCpuIsa qd_cpu_isa_cap();

// Whether the CPU has AVX2 with FMA (and F16C) and the cap allows it.
bool qd_cpu_avx2();
// Whether the CPU has AVX-512 F, BW, DQ and VL, the set every AVX-512
// kernel here is built for, and the cap allows it.
bool qd_cpu_avx512();
// qd_cpu_avx512 and the VNNI integer dot products.
bool qd_cpu_avx512_vnni();
// qd_cpu_avx512 and the BF16 dot products (AVX512_BF16).
bool qd_cpu_avx512_bf16();
