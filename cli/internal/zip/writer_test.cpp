#include "cli/internal/zip/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "cli/internal/zip/reader.hpp"
#include "cli/internal/sys/fd.hpp"
#include "tests/support/files.hpp"

namespace vorn::zip {
namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;

std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *rc = WEXITSTATUS(::pclose(p));
  return out;
}

// 2026-03-04T05:06:07Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));

TEST(ZipWriter, UnzipAndOurReaderAgree) {
  TempDir tmp;
  const std::string path = tmp / "p.zip";
  {
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ZipWriter z(fd.get(), kWhen);
    ASSERT_TRUE(z.add("blocks/00000000", std::string(100000, 'a')));
    ASSERT_TRUE(z.add("index.jsonl", "{}\n"));
    ASSERT_TRUE(z.add("empty", ""));
    ASSERT_TRUE(z.add("caf\xc3\xa9.txt", "x"));
    ASSERT_TRUE(z.finish());
  }
  int rc = 0;
  std::string t = run("unzip -t '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << t;
  EXPECT_THAT(t, HasSubstr("No errors detected"));
  std::string v = run("zipinfo -v '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << v;
  EXPECT_THAT(v, HasSubstr("compression method:                             none (stored)"));
  EXPECT_THAT(v, HasSubstr("extended local header:                          yes"));
  EXPECT_THAT(v, HasSubstr("2026 Mar 4 05:06:06"));  // DOS time: two-second steps
  EXPECT_THAT(v, HasSubstr("2026 Mar 4 05:06:07 UTC"));

  sys::Fd fd(::open(path.c_str(), O_RDONLY));
  struct stat st {};
  ::fstat(fd.get(), &st);
  auto a = ZipArchive::open(fd.get(), static_cast<std::uint64_t>(st.st_size));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->entries().size(), 4u);
  EXPECT_EQ(*a->read(a->entries()[0]), std::string(100000, 'a'));
  EXPECT_EQ(a->entries()[3].name, "caf\xc3\xa9.txt");
  EXPECT_EQ(a->entries()[0].method, 0);
}

// More entries than the classic end record counts: Zip64 end records.
TEST(ZipWriter, MoreThan65535Entries) {
  TempDir tmp;
  const std::string path = tmp / "many.zip";
  constexpr int kEntries = 70000;
  {
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ZipWriter z(fd.get(), kWhen);
    char name[16];
    for (int i = 0; i < kEntries; i++) {
      std::snprintf(name, sizeof name, "blocks/%08x", i);
      ASSERT_TRUE(z.add(name, std::string_view(name + 7, 8)));
    }
    ASSERT_TRUE(z.finish());
  }
  int rc = 0;
  std::string t = run("unzip -tq '" + path + "'", &rc);
  EXPECT_EQ(rc, 0) << t;
  std::string v = run("zipinfo -h '" + path + "'", &rc);
  EXPECT_THAT(v, HasSubstr("number of entries: 70000"));
  sys::Fd fd(::open(path.c_str(), O_RDONLY));
  struct stat st {};
  ::fstat(fd.get(), &st);
  auto a = ZipArchive::open(fd.get(), static_cast<std::uint64_t>(st.st_size));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->entries().size(), static_cast<std::size_t>(kEntries));
  EXPECT_EQ(*a->read(a->entries()[69999]), "0001116f");
}

}  // namespace
}  // namespace vorn::zip
