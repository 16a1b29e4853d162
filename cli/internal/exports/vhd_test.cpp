#include "cli/internal/exports/vhd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/bundle.hpp"

namespace vorn::exports {
namespace {

using namespace testing;

std::uint64_t be(const VHDFooterBytes& f, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | f[at + static_cast<std::size_t>(i)];
  return v;
}

// The last 512 bytes of a file.
VHDFooterBytes footerOf(const fs::path& p) {
  VHDFooterBytes f{};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  off_t end = ::lseek(fd, 0, SEEK_END);
  EXPECT_EQ(::pread(fd, f.data(), f.size(), end - 512), 512) << p;
  ::close(fd);
  return f;
}

TEST(VHDGeometry, FollowsTheFormatsRule) {
  struct Case {
    std::int64_t size;
    VHDGeometry want;
  };
  const std::int64_t GiB = std::int64_t{1} << 30;
  const Case cases[] = {
      {10 * GiB, {20805, 16, 63}},
      {100 * GiB, {51400, 16, 255}},
      {2048 * GiB, {65535, 16, 255}},
      {4096 * GiB, {65535, 16, 255}},  // capped
      {26738688, {768, 4, 17}},        // 17 sectors per track, at least 4 heads
      {152371200, {600, 16, 31}},      // 31 sectors per track
      {536739840, {1040, 16, 63}},     // 63 sectors per track
      {std::int64_t{65535} * 16 * 63 * 512, {16191, 16, 255}},  // first size on 255 sectors per track
      {0, {0, 4, 17}},
  };
  for (const auto& c : cases) EXPECT_EQ(vhdGeometry(c.size), c.want) << c.size;
}

TEST(VHDFooter, FieldsAndChecksum) {
  const std::int64_t size = std::int64_t{10} << 30;
  const std::time_t now = 946684800 + 123456789;
  VHDFooterBytes f = VHDFooter(size, now);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "conectix");
  EXPECT_EQ(be(f, 8, 4), 2u);
  EXPECT_EQ(be(f, 12, 4), 0x00010000u);
  EXPECT_EQ(be(f, 16, 8), ~std::uint64_t{0});
  EXPECT_EQ(be(f, 24, 4), 123456789u);
  EXPECT_EQ(std::string(f.begin() + 28, f.begin() + 32), "vorn");
  EXPECT_EQ(be(f, 32, 4), 0x00010000u);
  EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "Wi2k");
  EXPECT_EQ(be(f, 40, 8), static_cast<std::uint64_t>(size));
  EXPECT_EQ(be(f, 48, 8), static_cast<std::uint64_t>(size));
  EXPECT_EQ(be(f, 56, 2), 20805u);
  EXPECT_EQ(f[58], 16);
  EXPECT_EQ(f[59], 63);
  EXPECT_EQ(be(f, 60, 4), 2u);
  EXPECT_EQ(f[84], 0);
  for (std::size_t i = 85; i < 512; i++) ASSERT_EQ(f[i], 0) << i;

  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; i++)
    if (i < 64 || i >= 68) sum += f[i];
  EXPECT_EQ(be(f, 64, 4), static_cast<std::uint32_t>(~sum));

  VHDFooterBytes g = VHDFooter(size, now + 1);
  EXPECT_NE(std::vector<std::uint8_t>(f.begin() + 68, f.begin() + 84), std::vector<std::uint8_t>(g.begin() + 68, g.begin() + 84));
  EXPECT_NE(be(f, 24, 4), be(g, 24, 4));
  EXPECT_EQ(be(g, 64, 4), vhdChecksum(g));
}

TEST(AppendVHDFooter, AppendsToTheImageAndRefusesWhatAVHDCannotHold) {
  TempDir tmp;
  fs::path img = tmp / "disk.img";
  std::string raw(26738688, '\0');
  raw[12345] = 'x';
  writeFile(img, raw);
  ASSERT_TRUE(AppendVHDFooter(img.string()));
  std::string all = readFile(img);
  ASSERT_EQ(all.size(), raw.size() + 512);
  EXPECT_TRUE(all.substr(0, raw.size()) == raw);
  VHDFooterBytes f = footerOf(img);
  EXPECT_EQ(be(f, 48, 8), raw.size());
  EXPECT_EQ(be(f, 64, 4), vhdChecksum(f));

  EXPECT_FALSE(AppendVHDFooter((tmp / "absent.img").string()));
  EXPECT_FALSE(fs::exists(tmp / "absent.img"));

  // Sparse files at the limit and one byte past it.
  for (std::int64_t size : {kMaxVHDSize, kMaxVHDSize + 1}) {
    fs::path big = tmp / "big.img";
    fs::remove(big);
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, size) != 0) {
      ::close(fd);
      GTEST_SKIP() << "this file system cannot hold a sparse file of " << size << " bytes";
    }
    ::close(fd);
    auto st = AppendVHDFooter(big.string());
    if (size == kMaxVHDSize) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(fs::file_size(big), static_cast<std::uintmax_t>(size + 512));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), big.string() + " is 2190433320961 bytes; a VHD holds at most 2190433320960 bytes (2040 GiB)");
      EXPECT_EQ(fs::file_size(big), static_cast<std::uintmax_t>(size));
    }
    fs::remove(big);
  }
}

// qemu-img as the independent reader: its fixed VHD for a size whose
// cylinder-head-sector product is exact has our geometry; for any other size
// qemu rounds the disk up to the next whole cylinder, while the format's rule
// (ours) describes the largest whole-cylinder disk that fits, so qemu's
// geometry for our product is ours again. qemu-img info reads our footer.
TEST(VHDFooter, GeometryAgreesWithQemuImg) {
  if (!have("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
  TempDir tmp;
  auto qemuGeometry = [&](std::int64_t size) {
    fs::path q = tmp / "q.vhd";
    fs::remove(q);
    EXPECT_EQ(sh("qemu-img create -q -f vpc -o subformat=fixed " + q.string() + " " + std::to_string(size)), 0);
    VHDFooterBytes f = footerOf(q);
    return VHDGeometry{static_cast<std::uint16_t>(be(f, 56, 2)), f[58], f[59]};
  };
  for (std::int64_t size : {std::int64_t{26738688}, std::int64_t{152371200}, std::int64_t{536739840},
                            std::int64_t{68 * 512 * 100}, std::int64_t{16 * 63 * 512} * 20000}) {
    EXPECT_EQ(vhdGeometry(size), qemuGeometry(size)) << size;
  }
  for (std::int64_t size : {std::int64_t{64} << 20, std::int64_t{1} << 30, std::int64_t{10} << 30, std::int64_t{3000000000}}) {
    VHDGeometry g = vhdGeometry(size);
    std::int64_t product = std::int64_t{g.cylinders} * g.heads * g.sectorsPerTrack * 512;
    EXPECT_LE(product, size);
    EXPECT_EQ(qemuGeometry(product), g) << size;
  }

  fs::path img = tmp / "disk.vhd";
  writeFile(img, std::string(152371200, '\0'));
  ASSERT_TRUE(AppendVHDFooter(img.string()));
  std::string info = shOut("qemu-img info -f vpc --output=json " + img.string());
  EXPECT_NE(info.find("\"virtual-size\": 152371200"), std::string::npos) << info;

  // A volume that ends inside a sector is padded to the next whole one
  // first: qemu-img finds the footer and reads the raw bytes back.
  fs::path odd = tmp / "odd.vhd";
  std::string raw(26738688 + 100, '\0');
  for (std::size_t i = 0; i < raw.size(); i += 4093) raw[i] = static_cast<char>(i % 251 + 1);
  writeFile(odd, raw);
  ASSERT_TRUE(AppendVHDFooter(odd.string()));
  EXPECT_EQ(fs::file_size(odd), 26738688 + 512 + 512);
  EXPECT_EQ(be(footerOf(odd), 48, 8), 26738688u + 512);
  // (qemu sizes a disk of this creator by its cylinders, heads and sectors,
  // so it shows the whole cylinders: the first 26738688 bytes.)
  info = shOut("qemu-img info -f vpc --output=json " + odd.string() + " 2>&1");
  auto at = info.find("\"virtual-size\": ");
  ASSERT_NE(at, std::string::npos) << info;
  const auto virt = static_cast<std::size_t>(std::stoll(info.substr(at + 16)));
  EXPECT_EQ(virt, 26738688u) << info;
  fs::path back = tmp / "back.raw";
  ASSERT_EQ(sh("qemu-img convert -f vpc -O raw " + odd.string() + " " + back.string()), 0);
  std::string got = readFile(back);
  ASSERT_EQ(got.size(), virt);
  EXPECT_TRUE(got == raw.substr(0, virt));
}

}  // namespace
}  // namespace vorn::exports
