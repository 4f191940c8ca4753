// The processor's optional instructions that the decoder and the CRC choose
// their loops by.
//
// The C library's dynamic loader asks the processor (CPUID) once, before
// the program starts, and keeps the answer together with whether the
// operating system saves the registers involved; glibc 2.33 and later let a
// program read it (<sys/platform/x86.h>).  Reading it here costs a load.
// The compiler's own __builtin_cpu_supports would instead link libgcc's
// constructor, which asks the processor a second time at every start, some
// twenty CPUID instructions: each one traps to the hypervisor on a virtual
// machine, about 60 us in all, as much as checking a small file.  The
// builtin stays as the fallback where the C library has no such call, and
// under clang, whose C++ does not take the header's C spelling of bool
// (_Bool) in glibc 2.36.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#if defined(__has_include) && !defined(__clang__)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUILLON_CPU_FROM_LIBC 1
#endif
#endif

enum class cpu_feature { avx2, bmi2, pclmul_sse41 };

// Whether the processor has the instructions and they may be used (for
// AVX2, the operating system saves the wide registers).  With glibc, the
// GLIBC_TUNABLES setting glibc.cpu.hwcaps=-AVX2,-BMI2,-SSE4_1 takes them
// away from the program as from the C library's own string functions.
inline bool cpu_has(cpu_feature feature) {
#if defined(QUILLON_CPU_FROM_LIBC)
  switch (feature) {
  case cpu_feature::avx2: return CPU_FEATURE_ACTIVE(AVX2);
  case cpu_feature::bmi2: return CPU_FEATURE_ACTIVE(BMI2);
  case cpu_feature::pclmul_sse41: return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1);
  }
  return false;
#else
  switch (feature) {
  case cpu_feature::avx2: return __builtin_cpu_supports("avx2");
  case cpu_feature::bmi2: return __builtin_cpu_supports("bmi2");
  case cpu_feature::pclmul_sse41: return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }
  return false;
#endif
}
#endif
