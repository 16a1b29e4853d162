// Byte counts as the programs show them. Each screen and command asks for one
// of a few forms; every one of them is written here and nowhere else.
//
//   byteSize(1536000, ByteForm::Decimal)        == "1.5 MB"
//   byteSize(1500, ByteForm::Stored)            == "2 KB"
//   byteSize(4294967296, ByteForm::WholeBinary) == "4 GiB"
//   byteSize(1610612736, ByteForm::AppGB)       == "1.5 GB"
//   byteSize(0, ByteForm::FixedGiB, 2)          == "0.00 GiB"
#pragma once

#include <string>

namespace vorn::text {

enum class ByteForm {
  // The printer's size cells: below 1000 the whole number of bytes ("999 B",
  // "-5 B"; NaN reads "0 B"), then one decimal in kB, MB, GB, TB or PB
  // (powers of 1000), PB being the last: "1.0 kB", "2500.0 PB".
  Decimal,
  // What a volume stores, in status readings and lists: 0 is "nothing";
  // below 10^6 whole KB, at least 1 ("1 KB"); below 10^9 whole MB; then GB
  // with one decimal ("1.2 GB"). Halves round away from zero; a negative
  // count keeps its sign ("-1 KB"), as no size is ever negative.
  Stored,
  // The engine's memory and disk: whole GiB, from 1024 GiB on whole TiB,
  // rounded half to even ("2 GiB" for 1.5 GiB and for 2.5 GiB).
  WholeBinary,
  // The desktop app's sizes, with GB = 2^30 and TB = 2^40: "0 GB", "10 GB",
  // "1.5 GB", from 1024 GB on "1.0 TB" (always one decimal). A size that
  // would read "0.0 GB" reads in the largest unit that shows it ("48 MB",
  // "1.5 KB", "12 B"), so a small figure is never shown as none. A negative
  // count reads "unknown", NaN and infinities "—".
  AppGB,
  // A count of GiB with `decimals` digits after the point: "1.5 GiB",
  // "0.00 GiB".
  FixedGiB,
};

// The text of `bytes` in `form`; `decimals` is read by FixedGiB only. The
// decimal point is "." whatever the locale.
std::string byteSize(double bytes, ByteForm form, int decimals = 1);

}  // namespace vorn::text
