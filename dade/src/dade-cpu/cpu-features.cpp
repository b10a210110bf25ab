// Processor features, name and memory of the machine the CPU kernels run on.

#include "dade-cpu-impl.h"
#include "kernels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#    include <cpuid.h>
#    define DADE_CPU_X86 1
#endif

namespace {

struct x86_features {
    bool sse3  = false;
    bool ssse3 = false;
    bool avx   = false;
    bool avx2  = false;
    bool fma   = false;
    bool f16c  = false;
    bool bmi2  = false;
    bool vnni  = false; // AVX-VNNI: vpdpbusd on YMM registers
    bool avx512 = false; // AVX-512 F, BW, DQ and VL with ZMM state saved
};

#ifdef DADE_CPU_X86
uint64_t read_xcr0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t) hi << 32) | lo;
}
#endif

x86_features detect_x86() {
    x86_features f;
#ifdef DADE_CPU_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return f;
    }
    f.sse3  = (c & (1u << 0)) != 0;
    f.ssse3 = (c & (1u << 9)) != 0;
    const bool fma     = (c & (1u << 12)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx     = (c & (1u << 28)) != 0;
    const bool f16c    = (c & (1u << 29)) != 0;
    // the operating system must save the YMM registers on context switches
    const bool ymm_ok = osxsave && (read_xcr0() & 0x6) == 0x6;
    f.avx  = avx && ymm_ok;
    f.fma  = fma && ymm_ok;
    f.f16c = f16c && ymm_ok;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        f.avx2 = (b & (1u << 5)) != 0 && ymm_ok;
        f.bmi2 = (b & (1u << 8)) != 0;
        // opmask and ZMM state (XCR0 bits 5 to 7) besides the YMM state
        const bool zmm_ok = ymm_ok && (read_xcr0() & 0xE0) == 0xE0;
        const bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 17)) != 0 && (b & (1u << 30)) != 0 &&
                            (b & (1u << 31)) != 0;
        f.avx512 = avx512 && zmm_ok;
        if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) {
            f.vnni = (a & (1u << 4)) != 0 && ymm_ok;
        }
    }
#endif
    return f;
}

const x86_features & features() {
    static const x86_features f = detect_x86();
    return f;
}

} // namespace

// Detected once, on first use: the kernels ask on every call, and callers may
// ask while other files' static objects are still being initialised.
bool dade_cpu_x86_avx2(void) {
    static const bool avx2_forms = [] {
        const x86_features & f = features();
        return f.avx && f.avx2 && f.fma && f.f16c && f.bmi2;
    }();
    return avx2_forms;
}

// The blocked products of 32-value blocks take vpdpbusd where the processor
// has it besides the AVX2 forms.
bool dade_cpu_x86_avx_vnni(void) {
    static const bool vnni = dade_cpu_x86_avx2() && features().vnni;
    return vnni;
}

// A few row routines have *_avx512 forms besides their AVX2 ones.
bool dade_cpu_x86_avx512(void) {
    static const bool avx512 = dade_cpu_x86_avx2() && features().avx512;
    return avx512;
}

// The x86 vector forms of this build are the *_avx2 sources, compiled for
// AVX2, FMA, F16C and BMI2 (which include SSE3, SSSE3 and AVX). A feature is
// reported when those forms are the ones that run here.
int dade_cpu_has_sse3(void)  { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_ssse3(void) { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_avx(void)   { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_avx2(void)  { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_bmi2(void)  { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_fma(void)   { return dade_cpu_x86_avx2() ? 1 : 0; }
int dade_cpu_has_f16c(void)  { return dade_cpu_x86_avx2() ? 1 : 0; }

int dade_cpu_has_avx_vnni(void) { return dade_cpu_x86_avx_vnni() ? 1 : 0; }

// Not reported: the AVX-512, VNNI and AMX forms that a few kernels pick at
// run time sit behind the AVX2 forms above, which stay the reported set.
int dade_cpu_has_avx512(void)       { return 0; }
int dade_cpu_has_avx512_vbmi(void)  { return 0; }
int dade_cpu_has_avx512_vnni(void)  { return 0; }
int dade_cpu_has_avx512_bf16(void)  { return 0; }
int dade_cpu_has_amx_int8(void)     { return 0; }
int dade_cpu_has_neon(void)         { return 0; }
int dade_cpu_has_arm_fma(void)      { return 0; }
int dade_cpu_has_fp16_va(void)      { return 0; }
int dade_cpu_has_dotprod(void)      { return 0; }
int dade_cpu_has_matmul_int8(void)  { return 0; }
int dade_cpu_has_sve(void)          { return 0; }
int dade_cpu_get_sve_cnt(void)      { return 0; }
int dade_cpu_has_sme(void)          { return 0; }
int dade_cpu_has_sme2(void)         { return 0; }
int dade_cpu_has_riscv_v(void)      { return 0; }
int dade_cpu_get_rvv_vlen(void)     { return 0; }
int dade_cpu_has_vsx(void)          { return 0; }
int dade_cpu_has_vxe(void)          { return 0; }
int dade_cpu_has_wasm_simd(void)    { return 0; }

// The blocked float product is a separate component: reported when the
// matrix drivers have it to offer products to.
int dade_cpu_has_blockmm(void) {
    return dade_cpu_kernel_table.blockmm_sgemm != nullptr ? 1 : 0;
}

// Reported when a buffer type with repacked weights and their kernels is
// registered with the executor.
static bool dade_cpu_has_repack(void) {
    int n = 0;
    dade_cpu_extra_buffer_contexts(&n);
    return n > 0;
}

const struct dade_cpu_feature * dade_cpu_get_features(void) {
    static std::vector<dade_cpu_feature> list;
    static std::string sve_cnt;
    static std::string rvv_vlen;
    static std::once_flag once;
    std::call_once(once, [] {
        dade_cpu_init();
        auto add = [](const char * name, int on) {
            if (on) {
                list.push_back({name, "1"});
            }
        };
        add("SSE3", dade_cpu_has_sse3());
        add("SSSE3", dade_cpu_has_ssse3());
        add("AVX", dade_cpu_has_avx());
        add("AVX_VNNI", dade_cpu_has_avx_vnni());
        add("AVX2", dade_cpu_has_avx2());
        add("F16C", dade_cpu_has_f16c());
        add("FMA", dade_cpu_has_fma());
        add("BMI2", dade_cpu_has_bmi2());
        add("AVX512", dade_cpu_has_avx512());
        add("AVX512_VBMI", dade_cpu_has_avx512_vbmi());
        add("AVX512_VNNI", dade_cpu_has_avx512_vnni());
        add("AVX512_BF16", dade_cpu_has_avx512_bf16());
        add("AMX_INT8", dade_cpu_has_amx_int8());
        add("NEON", dade_cpu_has_neon());
        add("ARM_FMA", dade_cpu_has_arm_fma());
        add("FP16_VA", dade_cpu_has_fp16_va());
        add("MATMUL_INT8", dade_cpu_has_matmul_int8());
        add("SVE", dade_cpu_has_sve());
        add("DOTPROD", dade_cpu_has_dotprod());
        if (dade_cpu_get_sve_cnt() > 0) {
            sve_cnt = std::to_string(dade_cpu_get_sve_cnt());
            list.push_back({"SVE_CNT", sve_cnt.c_str()});
        }
        add("SME", dade_cpu_has_sme());
        add("SME2", dade_cpu_has_sme2());
        add("RISCV_V", dade_cpu_has_riscv_v());
        if (dade_cpu_get_rvv_vlen() > 0) {
            rvv_vlen = std::to_string(dade_cpu_get_rvv_vlen());
            list.push_back({"RVV_VLEN", rvv_vlen.c_str()});
        }
        add("VSX", dade_cpu_has_vsx());
        add("VXE", dade_cpu_has_vxe());
        add("WASM_SIMD", dade_cpu_has_wasm_simd());
        add("BLOCKMM", dade_cpu_has_blockmm());
        // there is no platform vector library behind the element-wise
        // kernels on this system, so no "ACCELERATE" entry
        add("REPACK", dade_cpu_has_repack());
        list.push_back({nullptr, nullptr});
    });
    return list.data();
}

const char * dade_cpu_get_description(void) {
    static std::string description = [] {
        std::string s = "CPU";
#ifdef DADE_CPU_X86
        unsigned a, b, c, d;
        if (__get_cpuid(0x80000000u, &a, &b, &c, &d) && a >= 0x80000004u) {
            char brand[49] = {0};
            for (unsigned leaf = 0; leaf < 3; ++leaf) {
                unsigned r[4];
                __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
                memcpy(brand + 16 * leaf, r, sizeof(r));
            }
            std::string t = brand;
            const size_t first = t.find_first_not_of(' ');
            const size_t last  = t.find_last_not_of(' ');
            if (first != std::string::npos) {
                s = t.substr(first, last - first + 1);
            }
        }
#endif
        return s;
    }();
    return description.c_str();
}

// Reads MemAvailable (kB) from /proc/meminfo; false when absent.
static bool read_mem_available(size_t * bytes) {
    FILE * f = fopen("/proc/meminfo", "r");
    if (!f) {
        return false;
    }
    char line[256];
    bool found = false;
    while (fgets(line, sizeof(line), f)) {
        unsigned long long kb = 0;
        if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            *bytes = (size_t) kb * 1024;
            found  = true;
            break;
        }
    }
    fclose(f);
    return found;
}

void dade_cpu_get_memory(size_t * free, size_t * total) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page  = sysconf(_SC_PAGESIZE);
    const size_t phys = (pages > 0 && page > 0) ? (size_t) pages * (size_t) page : 0;
    size_t avail = 0;
    if (!read_mem_available(&avail)) {
        // older kernels: free pages are the best figure the system gives
        const long avp = sysconf(_SC_AVPHYS_PAGES);
        avail = (avp > 0 && page > 0) ? (size_t) avp * (size_t) page : 0;
    }
    if (total) {
        *total = phys;
    }
    if (free) {
        *free = avail < phys || phys == 0 ? avail : phys;
    }
}

void dade_numa_init(void) {}

bool dade_is_numa(void) {
    return false;
}
