#include "cli/internal/text/bytes.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::text {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kTiB = 1099511627776.0;

// Every form with the examples the screens and commands are held to, and the
// edges where a form could show a size as what it is not.
TEST(ByteSize, EveryFormWithItsExamples) {
  using enum ByteForm;
  struct Case {
    double bytes;
    ByteForm form;
    int decimals;
    std::string_view want;
  };
  const Case cases[] = {
      // The printer's cells: decimal units, one decimal from 1000 on.
      {0, Decimal, 1, "0 B"},
      {999, Decimal, 1, "999 B"},
      {999.9, Decimal, 1, "999 B"},
      {-5, Decimal, 1, "-5 B"},
      {1000, Decimal, 1, "1.0 kB"},
      {999999, Decimal, 1, "1000.0 kB"},
      {1536000, Decimal, 1, "1.5 MB"},
      {1e9, Decimal, 1, "1.0 GB"},
      {94 * kGiB, Decimal, 1, "100.9 GB"},  // 100GB rounded up to whole GiB
      {1e12, Decimal, 1, "1.0 TB"},
      {1e15, Decimal, 1, "1.0 PB"},
      {2.5e18, Decimal, 1, "2500.0 PB"},
      {std::numeric_limits<double>::quiet_NaN(), Decimal, 1, "0 B"},

      // What a volume stores: nothing, whole KB or MB, then GB.
      {0, Stored, 1, "nothing"},
      {1, Stored, 1, "1 KB"},
      {499, Stored, 1, "1 KB"},
      {1499, Stored, 1, "1 KB"},
      {1500, Stored, 1, "2 KB"},
      {999499, Stored, 1, "999 KB"},
      {999500, Stored, 1, "1000 KB"},
      {1000000, Stored, 1, "1 MB"},
      {1500000, Stored, 1, "2 MB"},
      {4194304, Stored, 1, "4 MB"},  // the reclaim unit of 4 MiB
      {999500000, Stored, 1, "1000 MB"},
      {1000000000, Stored, 1, "1.0 GB"},
      {1234000000, Stored, 1, "1.2 GB"},
      {-5, Stored, 1, "-1 KB"},
      {-5e9, Stored, 1, "-5.0 GB"},

      // The engine's memory and disk: whole units, half to even.
      {0, WholeBinary, 1, "0 GiB"},
      {4294967296, WholeBinary, 1, "4 GiB"},
      {1.5 * kGiB, WholeBinary, 1, "2 GiB"},
      {2.5 * kGiB, WholeBinary, 1, "2 GiB"},
      {1023 * kGiB, WholeBinary, 1, "1023 GiB"},
      {kTiB, WholeBinary, 1, "1 TiB"},
      {20 * kGiB, WholeBinary, 1, "20 GiB"},

      // The desktop app's GB of 2^30 bytes.
      {0, AppGB, 1, "0 GB"},
      {kGiB, AppGB, 1, "1 GB"},
      {10 * kGiB, AppGB, 1, "10 GB"},
      {1610612736, AppGB, 1, "1.5 GB"},
      {static_cast<double>(static_cast<std::int64_t>(10.01 * kGiB)), AppGB, 1, "10.0 GB"},
      {kTiB - 1, AppGB, 1, "1024.0 GB"},
      {kTiB, AppGB, 1, "1.0 TB"},
      {1.5 * kTiB, AppGB, 1, "1.5 TB"},
      {200 * kGiB, AppGB, 1, "200 GB"},
      {9223372036854775807.0, AppGB, 1, "8388608.0 TB"},
      {48 * 1048576.0, AppGB, 1, "48 MB"},  // what would read 0.0 GB
      {53687091, AppGB, 1, "51.2 MB"},
      {53687092, AppGB, 1, "0.1 GB"},
      {1536, AppGB, 1, "1.5 KB"},
      {40 * 1024.0, AppGB, 1, "40 KB"},
      {12, AppGB, 1, "12 B"},
      {0.5, AppGB, 1, "1 B"},
      {-1, AppGB, 1, "unknown"},
      {std::numeric_limits<double>::infinity(), AppGB, 1, "\u2014"},
      {std::numeric_limits<double>::quiet_NaN(), AppGB, 1, "\u2014"},

      // GiB with a chosen number of decimals (compression and dedup lines).
      {1610612736, FixedGiB, 1, "1.5 GiB"},
      {0, FixedGiB, 2, "0.00 GiB"},
      {12 * kGiB, FixedGiB, 1, "12.0 GiB"},
      {6.67 * kGiB, FixedGiB, 2, "6.67 GiB"},
      {120 * kGiB, FixedGiB, 1, "120.0 GiB"},
      {23.53 * kGiB, FixedGiB, 2, "23.53 GiB"},
      {3 * kTiB, FixedGiB, 0, "3072 GiB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(byteSize(c.bytes, c.form, c.decimals), c.want)
        << c.bytes << " in form " << static_cast<int>(c.form);
}

}  // namespace
}  // namespace vorn::text
