// What the program does before it reads a file: the libraries it loads and
// the processor features it asks for, and that the loops it chooses by them
// give the same results without the optional instructions.
#include "testutil.h"

#include "base/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testutil::quillon;
using testutil::run;
using testutil::run_result;

// Takes the optional instructions that the decoder and the CRC choose their
// loops by away from every program started while it is held.
constexpr const char *WITHOUT_WIDE = "glibc.cpu.hwcaps=-AVX2,-BMI2,-SSE4_1";

struct tunables_set {
  explicit tunables_set(const char *value) { setenv("GLIBC_TUNABLES", value, 1); }
  ~tunables_set() { unsetenv("GLIBC_TUNABLES"); }
};

std::string symbols_of(const std::string &path) {
  const run_result r = run({"/usr/bin/nm", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string dynamic_section_of(const std::string &path) {
  const run_result r = run({"/usr/bin/readelf", "-d", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// libgcc's __cpu_indicator_init runs at every start once anything reads
// __builtin_cpu_supports, and asks the processor (CPUID, a trap on a
// virtual machine) about twenty times: the program reads the dynamic
// loader's answer instead.
TEST(StartUp, NoProcessorProbeOfItsOwn) {
  const std::string symbols = symbols_of(QUILLON_BIN);
  ASSERT_NE(symbols.find(" main\n"), std::string::npos) << "no symbol table to look in";
  EXPECT_EQ(symbols.find("__cpu_indicator_init"), std::string::npos);
  EXPECT_EQ(symbols.find("__cpu_model"), std::string::npos);
}

// Where the build links libpng and zlib into the program, the link line's
// order must let the archives give every symbol: the shared libraries are
// then not loaded at all.
TEST(StartUp, SharedLibrariesLoaded) {
  const std::string needed = dynamic_section_of(QUILLON_BIN);
  EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  const bool shared_png = needed.find("[libpng16.so") != std::string::npos;
  const bool shared_z = needed.find("[libz.so") != std::string::npos;
  EXPECT_EQ(shared_png, !QUILLON_PROGRAM_STATIC_PNG_ZLIB) << needed;
  EXPECT_EQ(shared_z, !QUILLON_PROGRAM_STATIC_PNG_ZLIB) << needed;
}

// GLIBC_TUNABLES reaches the features the program chooses by: run again,
// this test checks them gone under the setting.
TEST(StartUp, TunablesTakeTheInstructionsAway) {
#if defined(QUILLON_CPU_FROM_LIBC)
  if (std::getenv("QUILLON_TEST_EXPECT_NARROW") != nullptr) {
    EXPECT_FALSE(cpu_has(cpu_feature::avx2));
    EXPECT_FALSE(cpu_has(cpu_feature::bmi2));
    EXPECT_FALSE(cpu_has(cpu_feature::pclmul_sse41));
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  setenv("QUILLON_TEST_EXPECT_NARROW", "1", 1);
  const tunables_set narrow(WITHOUT_WIDE);
  const run_result r = run({self, "--gtest_filter=StartUp.TunablesTakeTheInstructionsAway"});
  unsetenv("QUILLON_TEST_EXPECT_NARROW");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
#else
  GTEST_SKIP() << "the C library keeps no record of the processor's features";
#endif
}

// The narrow loops (the CRC without carry-less multiplies, the decoder
// without BMI2, the Adler-32 without AVX2) print what the wide ones print,
// over files whole and damaged, checked, optimised and corrected.
TEST(StartUp, NarrowLoopsPrintTheSame) {
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(testutil::corpus("real")))
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  const std::string damaged = testing::TempDir() + "startup_damaged.png";
  testutil::write_file(damaged, testutil::bad_crc_copy("real/kodim02.png"));
  files.push_back(damaged);
  for (const std::vector<std::string> &options :
       {std::vector<std::string>{"-v"}, {"-v", "--optimize"}, {"-v", "--correct"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), files.begin(), files.end());
    const run_result wide = quillon(args);
    run_result narrow;
    {
      const tunables_set without(WITHOUT_WIDE);
      narrow = quillon(args);
    }
    EXPECT_EQ(narrow.status, wide.status) << options.back();
    EXPECT_EQ(narrow.out, wide.out) << options.back();
    EXPECT_EQ(narrow.err, wide.err) << options.back();
    EXPECT_FALSE(wide.out.empty());
  }
  std::remove(damaged.c_str());
}

} // namespace
