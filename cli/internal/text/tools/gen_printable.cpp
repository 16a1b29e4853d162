// Writes the printable-range table of unicode_tables.cpp from ICU's
// character database (not part of the build):
//   g++ -O2 gen_printable.cpp $(pkg-config --cflags --libs icu-uc) -o gen && ./gen
// The table must be of Unicode 15.0, the version every Unicode table and rule
// of text/ follows; ICU of another version gives other ranges.
#include <unicode/uchar.h>

#include <cstdio>

int main() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  std::fprintf(stderr, "Unicode %d.%d.%d\n", v[0], v[1], v[2]);
  auto printable = [](UChar32 c) {
    if (c == 0x20) return true;
    int m = U_GET_GC_MASK(c);
    return (m & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
  };
  int n = 0;
  UChar32 lo = -1;
  for (UChar32 c = 0; c <= 0x110000; ++c) {
    bool p = c <= 0x10FFFF && printable(c);
    if (p && lo < 0) lo = c;
    if (!p && lo >= 0) {
      std::printf("{0x%04X, 0x%04X},%s", lo, c - 1, (++n % 4) ? " " : "\n");
      lo = -1;
    }
  }
  std::fprintf(stderr, "%d ranges\n", n);
}
