// Writes the simple case folding table of casefold_tables.cpp from ICU's
// character database (not part of the build):
//   g++ -O2 gen_casefold.cpp $(pkg-config --cflags --libs icu-uc) -o gen && ./gen
// The table must be of Unicode 15.0, the version every Unicode table and rule
// of text/ follows; ICU of another version gives other pairs.
#include <unicode/uchar.h>

#include <cstdio>

int main() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  std::fprintf(stderr, "Unicode %d.%d.%d\n", v[0], v[1], v[2]);
  int n = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f == c) continue;
    std::printf("{0x%04X, 0x%04X},%s", c, f, (++n % 4) ? " " : "\n");
  }
  std::fprintf(stderr, "%d mappings\n", n);
}
