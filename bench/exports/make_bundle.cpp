// Builds an export bundle of the none scheme from a raw volume image, for the
// whole-program benchmarks (bench/run).
//
//   export_bench_make <raw image> <out dir> [block bytes] [plain|zstd] [parts] [zip]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/bundle.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <raw image> <out dir> [block bytes] [plain|zstd] [parts] [zip]\n", argv[0]);
    return 2;
  }
  vorn::testing::BuildOptions o;
  o.volume = "bench";
  o.compression = vorn::testing::Compression::Plain;
  if (argc > 3) o.blockBytes = std::atoll(argv[3]);
  if (argc > 4 && std::string(argv[4]) == "zstd") o.compression = vorn::testing::Compression::Zstd;
  if (argc > 5) o.parts = std::atoi(argv[5]);
  if (argc > 6 && std::string(argv[6]) == "zip")
    for (int i = 1; i <= o.parts; i++) o.zipParts.push_back(i);
  try {
    auto e = vorn::testing::buildExport(argv[1], argv[2], o);
    for (const auto& p : e.parts) std::printf("%s\n", p.c_str());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
    return 1;
  }
  return 0;
}
