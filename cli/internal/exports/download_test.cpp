// Download from a link against a real HTTPS server on 127.0.0.1 (certificate
// made by openssl for the test) that misbehaves as servers do.
#include "cli/internal/exports/download.hpp"
#include "cli/internal/text/sha256.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/support/files.hpp"
#include "tests/support/https_server.hpp"

namespace vorn::exports {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::TempDir;

const std::string kPart1 = "VORN-EXPORT-vol1-0a1b2c3d-part01of02.zip";
const std::string kPart2 = "VORN-EXPORT-vol1-0a1b2c3d-part02of02.zip";

using testsupport::Fault;
using Server = testsupport::HTTPSServer;

std::string listingJSON(const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                        const std::string& extra = "") {
  std::string p;
  int n = 1;
  for (const auto& [file, data, url] : parts) {
    if (!p.empty()) p += ",";
    p += fmt::format(R"({{"n":{},"file":"{}","bytes":{},"sha256":"{}","url":"{}"}})", n++, file, data.size(),
                     text::sha256Hex(data), url);
  }
  return fmt::format(
      R"({{"volume":"vol1","export_id":"0a1b2c3d4e5f6071","scheme":"none","size_bytes":65536,"bytes":0,{}"parts":[{}]}})",
      extra, p);
}

struct Fixture {
  Server server;
  http::Client client;
  std::string one = std::string(3 << 20, 'x') + "part one";
  std::string two = "part two " + std::string(5000, 'y');
  std::vector<std::string> logs;
  std::vector<std::chrono::seconds> pauses;
  std::mutex pauseMu;  // parts pause on threads of their own
  std::function<void()> onPause;
  DownloadHooks hooks{[this](const sys::Context&, std::chrono::seconds d) {
    std::lock_guard lock(pauseMu);
    pauses.push_back(d);
    if (onPause) onPause();
    return true;
  }};

  Fixture() : client(options(server.pem())) {}
  static http::Options options(const std::string& pem) {
    http::Options o;
    o.httpsOnly = true;
    o.headerTimeout = std::chrono::seconds(60);
    o.extraCAs = pem;
    return o;
  }
  sys::Status download(const std::string& link, const std::string& dir, DownloadReport& r) {
    return Download({}, client, link, dir, nullptr, [this](const std::string& s) { logs.push_back(s); }, r, hooks);
  }
};

TEST(Download, FallbacksToTheListing) {
  Fixture f;
  auto& s = f.server;
  const std::string listing = listingJSON({{kPart1, "a", ""}, {kPart2, "b", "../other/" + kPart2}});
  // 404 without the slash, the listing with it; relative urls resolve inside the folder.
  s.route("/dl/tok/", 200, listing);
  auto l = Fetch({}, f.client, s.base() + "/dl/tok");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->parts[0].url, s.base() + "/dl/tok/" + kPart1);
  EXPECT_EQ(l->parts[1].url, s.base() + "/dl/other/" + kPart2);
  // A dotted last segment is not tried again.
  auto gone = Fetch({}, f.client, s.base() + "/dl/tok/listing.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "this link is not valid any more: it expired, was removed, or was never one");
  EXPECT_TRUE(gone.error().is<LinkGone>());
  // An HTML page: the folder's listing.json; the base is the folder.
  s.route("/page", 200, "<html>download</html>", "text/html");
  s.route("/page/listing.json", 200, listing);
  l = Fetch({}, f.client, s.base() + "/page");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->parts[0].url, s.base() + "/page/" + kPart1);
  s.route("/html", 200, "<html>download</html>", "text/html");
  s.route("/html/listing.json", 200, "<html>still not</html>", "text/html");
  auto html = Fetch({}, f.client, s.base() + "/html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "the link did not answer with an export listing; open it in a browser to see what it says");
  // A listing fetched from a URL without the slash resolves against its last segment.
  s.route("/flat/list", 200, listing);
  l = Fetch({}, f.client, s.base() + "/flat/list");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->parts[0].url, s.base() + "/flat/" + kPart1);
  s.route("/busy", 503, "busy");
  auto busy = Fetch({}, f.client, s.base() + "/busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "the link answered 503 Service Unavailable");
}

TEST(Download, MalformedListings) {
  Fixture f;
  auto& s = f.server;
  struct Case {
    std::string body;
    std::string err;
  };
  const std::string sha(64, 'a');
  const Case cases[] = {
      {R"({"export_id":"x","parts":[]})", "the link's listing names no parts"},
      {R"({"export_id":"","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha + R"("}]})",
       "the link's listing names no parts"},
      {R"({"export_id":"x","parts":[{"file":"../)" + kPart1 + R"(","sha256":")" + sha + R"("}]})",
       "the link's listing is malformed (part \"../" + kPart1 + "\")"},
      {R"({"export_id":"x","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha.substr(1) + R"("}]})",
       "the link's listing is malformed (part \"" + kPart1 + "\")"},
      {R"({"export_id":"x","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha + R"(","url":"http://127.0.0.1/x"}]})",
       "the link's listing offers part \"" + kPart1 + "\" over plain http; only https is accepted"},
      {R"({"export_id":"x","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha + R"(","url":"file:///etc/passwd"}]})",
       "the link's listing offers part \"" + kPart1 + "\" over file://; only https is accepted"},
      {R"({"export_id":"x","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha + R"(","url":"FTP://127.0.0.1/x"}]})",
       "the link's listing offers part \"" + kPart1 + "\" over ftp://; only https is accepted"},
      {R"({"export_id":"x","parts":[{"file":")" + kPart1 + R"(","sha256":")" + sha + R"(","url":"gopher+x://h/x"}]})",
       "the link's listing offers part \"" + kPart1 + "\" over gopher+x://; only https is accepted"},
  };
  for (const auto& c : cases) {
    s.route("/l/", 200, c.body);
    auto l = Fetch({}, f.client, s.base() + "/l/");
    ASSERT_FALSE(l) << c.body;
    EXPECT_EQ(l.error().text(), c.err);
  }
}

TEST(Download, ListingNumbersOutOfRangeAreRefused) {
  const std::string part = R"({"n":1,"file":"p.zip","sha256":")" + std::string(64, 'a') + R"("})";
  ASSERT_TRUE(parseListing(R"({"export_id":"x","bytes":9223372036854775807,"parts":[)" + part + "]}"));
  for (std::string member : {R"("bytes":18446744073709551615)", R"("size_bytes":9223372036854775808)",
                             R"("bytes":1.5)", R"("bytes":"3")"})
    EXPECT_FALSE(parseListing(R"({"export_id":"x",)" + member + R"(,"parts":[)" + part + "]}")) << member;
  for (std::string member : {R"("n":18446744073709551615)", R"("bytes":18446744073709551614)"})
    EXPECT_FALSE(parseListing(R"({"export_id":"x","parts":[{"file":"p.zip",)" + member + "}]}")) << member;
}

TEST(Download, ResumesRetriesAndChecks) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  // Part 1 is cut off half way, then the resume is answered from the wrong
  // place, then resumed properly. Part 2 comes back damaged once.
  s.file("/dl/t/" + kPart1, f.one, {Fault::Cut, Fault::WrongRange});
  s.file("/dl/t/" + kPart2, f.two, {Fault::Corrupt});
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart1)), f.one);
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart2)), f.two);
  EXPECT_FALSE(fs::exists(tmp / ("copy/" + kPart1 + ".part")));
  EXPECT_EQ(r.fetched, 2);
  EXPECT_EQ(r.kept, 0);
  EXPECT_EQ(r.bytes, static_cast<std::int64_t>(f.one.size() + f.two.size()));
  EXPECT_EQ(r.files, (std::vector<std::string>{tmp / ("copy/" + kPart1), tmp / ("copy/" + kPart2)}));
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  auto log = s.log();
  const std::string half = fmt::format("bytes={}-", f.one.size() / 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), "/dl/t/" + kPart1 + " " + half), 2);
  EXPECT_THAT(f.logs, ::testing::Contains(HasSubstr(kPart1 + ": the server resumed at the wrong place (bytes 0-")));
  EXPECT_THAT(f.logs, ::testing::Contains(fmt::format("{}: resuming at {} bytes", kPart1, f.one.size() / 2)));
  EXPECT_THAT(f.logs, ::testing::Contains(kPart2 + ": checksum mismatch -- fetching again"));

  // Run again: both are kept.
  f.logs.clear();
  st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st);
  EXPECT_EQ(r.kept, 2);
  EXPECT_THAT(f.logs, ::testing::Contains(kPart1 + ": already here, checksum matches"));
}

TEST(Download, RangeAnswersThatStartOver) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  fs::create_directories(tmp / "copy");
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  // A .part of 100 bytes: the server ignores the Range (whole body, 200).
  testsupport::writeFile(tmp / ("copy/" + kPart1 + ".part"), f.one.substr(0, 100));
  s.file("/dl/t/" + kPart1, f.one, {Fault::IgnoreRange});
  // A .part the server refuses with 416: removed, then fetched whole.
  testsupport::writeFile(tmp / ("copy/" + kPart2 + ".part"), "garbage");
  s.file("/dl/t/" + kPart2, f.two, {Fault::Refuse416});
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart1)), f.one);
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart2)), f.two);
  EXPECT_THAT(f.logs, ::testing::Contains(kPart1 + ": the server does not resume; starting over"));
  EXPECT_THAT(f.logs, ::testing::Contains(kPart2 +
                                          ": the partial file did not match the server's; removed, try again -- retrying"));
  auto log = s.log();
  EXPECT_THAT(log, ::testing::Contains("/dl/t/" + kPart1 + " bytes=100-"));
}

TEST(Download, GivesUpAfterThreeAttempts) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  s.file("/dl/t/" + kPart1, f.one);
  s.file("/dl/t/" + kPart2, f.two, {Fault::Corrupt, Fault::Corrupt, Fault::Corrupt});
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kPart2 + ": checksum mismatch after download; the file was removed");
  // The other part runs beside it and may be stopped by the failure or end
  // first: the report counts what is on disk, whole.
  const bool first = fs::exists(tmp / ("copy/" + kPart1));
  EXPECT_EQ(r.fetched, first ? 1 : 0);
  if (first) {
    EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart1)), f.one);
  }
  EXPECT_FALSE(fs::exists(tmp / ("copy/" + kPart2 + ".part")));
  EXPECT_TRUE(f.pauses.empty());

  s.file("/dl/t/" + kPart2, f.two, {Fault::NotFound, Fault::NotFound, Fault::NotFound});
  st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kPart2 + ": this link is not valid any more: it expired or was removed");
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
}

// A body that runs past the part's listed size ends the attempt at that size:
// nothing beyond it is written. The bytes up to it are kept and, their hash
// matching, make the part.
TEST(Download, BodyPastThePartsSizeEndsTheAttempt) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  s.file("/dl/t/" + kPart1, f.one);
  s.file("/dl/t/" + kPart2, f.two, {Fault::Overlong, Fault::Overlong, Fault::Overlong});
  const fs::path part = tmp / ("copy/" + kPart2 + ".part");
  std::vector<std::uintmax_t> sizes;  // of the .part file at each pause
  f.onPause = [&] { sizes.push_back(fs::file_size(part)); };
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart2)), f.two);
  EXPECT_EQ(sizes, std::vector<std::uintmax_t>{f.two.size()});
  EXPECT_THAT(f.logs, ::testing::Contains(fmt::format(
                          "{}: the server sent more than the part's {} bytes -- retrying", kPart2, f.two.size())));
  auto log = s.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "/dl/t/" + kPart2), 1);
  EXPECT_EQ(r.fetched, 2);
}

// Parts of one listing travel at once: the server holds the first part back
// until the second has been asked for.
TEST(Download, PartsTravelAtOnce) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  s.file("/dl/t/" + kPart2, f.two);
  std::mutex mu;
  std::condition_variable cv;
  bool secondAsked = false, sawSecond = false;
  s.before([&](const std::string& path) {
    std::unique_lock lock(mu);
    if (path == "/dl/t/" + kPart2) {
      secondAsked = true;
      cv.notify_all();
    } else if (path == "/dl/t/" + kPart1) {
      // A one-at-a-time download would wait here the whole half minute.
      sawSecond = cv.wait_for(lock, std::chrono::seconds(30), [&] { return secondAsked; });
    }
  });
  s.file("/dl/t/" + kPart1, f.one);
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(sawSecond);
  EXPECT_EQ(r.files, (std::vector<std::string>{tmp / ("copy/" + kPart1), tmp / ("copy/" + kPart2)}));
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart1)), f.one);
}

// A listing that names a part twice has it fetched once; the second entry
// finds it in place. Naming it twice with different contents is refused.
TEST(Download, APartNamedTwiceIsFetchedOnce) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  s.file("/dl/t/" + kPart1, f.one);
  s.file("/dl/t/" + kPart2, f.two);
  // Part 1's first request waits until part 2 is asked for, so that every
  // entry before part 2 has been taken up meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool secondAsked = false;
  s.before([&](const std::string& path) {
    std::unique_lock lock(mu);
    if (path == "/dl/t/" + kPart2) {
      secondAsked = true;
      cv.notify_all();
    } else if (path == "/dl/t/" + kPart1) {
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return secondAsked; });
    }
  });
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  ASSERT_TRUE(st) << st.error().text();
  auto log = s.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "/dl/t/" + kPart1), 1);
  EXPECT_EQ(r.fetched, 2);
  EXPECT_EQ(r.kept, 1);
  EXPECT_THAT(f.logs, ::testing::Contains(kPart1 + ": already here, checksum matches"));
  EXPECT_EQ(testsupport::readFile(tmp / ("copy/" + kPart1)), f.one);
  EXPECT_FALSE(fs::exists(tmp / ("copy/" + kPart1 + ".part")));

  s.route("/dl/u/", 200, listingJSON({{kPart1, f.one, ""}, {kPart1, f.two, ""}}));
  st = f.download(s.base() + "/dl/u/", tmp / "other", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the link's listing names part \"" + kPart1 + "\" twice, with different sizes or checksums");
}

// A part that fails for good stops the others at once; its error is the one
// returned, and the report holds no part that did not finish.
TEST(Download, APartThatFailsStopsTheOthers) {
  Fixture f;
  auto& s = f.server;
  TempDir tmp;
  s.route("/dl/t/", 200, listingJSON({{kPart1, f.one, ""}, {kPart2, f.two, ""}}));
  s.file("/dl/t/" + kPart1, f.one, {Fault::NotFound, Fault::NotFound, Fault::NotFound});
  s.file("/dl/t/" + kPart2, f.two);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  s.before([&](const std::string& path) {
    if (path != "/dl/t/" + kPart2) return;
    std::unique_lock lock(mu);  // held back until the download has returned
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  });
  DownloadReport r;
  auto st = f.download(s.base() + "/dl/t/", tmp / "copy", r);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kPart1 + ": this link is not valid any more: it expired or was removed");
  EXPECT_EQ(r.fetched, 0);
  EXPECT_TRUE(r.files.empty());
  EXPECT_FALSE(fs::exists(tmp / ("copy/" + kPart2)));
}

// A server that stops sending counts as a failed attempt, not a hang.
TEST(Download, StalledTransferFails) {
  Server s;
  http::Options o = Fixture::options(s.pem());
  o.lowSpeedBytes = 1 << 30;  // nothing local reaches this
  o.lowSpeedTime = std::chrono::seconds(1);
  http::Client client(o);
  std::string data(1 << 20, 'q');
  s.route("/dl/t/", 200, listingJSON({{kPart1, data, ""}}));
  s.file("/dl/t/" + kPart1, data, {Fault::Stall, Fault::Stall, Fault::Stall});
  TempDir tmp;
  DownloadReport r;
  std::vector<std::string> logs;
  auto st = Download({}, client, s.base() + "/dl/t/", tmp / "copy", nullptr,
                     [&](const std::string& m) { logs.push_back(m); }, r,
                     {[](const sys::Context&, std::chrono::seconds) { return true; }});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("the transfer stalled"));
  EXPECT_EQ(logs.size(), 2u);
}

// A redirect the client refuses (from https to plain http, or one without a
// Location) is the same on every try: the part fails at once, without the
// pauses and tries a passing fault gets.
TEST(Download, ARefusedRedirectIsNotTriedAgain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/elsewhere", "redirected (302) from https to plain http (\"http://127.0.0.1:1/elsewhere\"); "
                                       "not followed"},
      {"", "the server answered 302 without a usable Location"},
  };
  for (const auto& [location, why] : cases) {
    SCOPED_TRACE(location);
    Fixture f;
    auto& s = f.server;
    s.route("/dl/tok/", 200, listingJSON({{kPart1, f.one, "/moved/" + kPart1}}));
    s.redirect("/moved/" + kPart1, 302, location);
    TempDir tmp;
    DownloadReport r;
    auto st = f.download(s.base() + "/dl/tok/", tmp / "out", r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kPart1 + ": GET " + s.base() + "/moved/" + kPart1 + ": " + why);
    EXPECT_TRUE(f.pauses.empty());
    int tries = 0;
    for (const auto& line : s.log()) tries += line == "/moved/" + kPart1;
    EXPECT_EQ(tries, 1);
  }
}

TEST(Download, RefusesPlainHTTPAndUntrustedServers) {
  Server s;
  http::Options o;
  o.httpsOnly = true;
  http::Client untrusted(o);
  auto l = Fetch({}, untrusted, s.base() + "/x");
  ASSERT_FALSE(l);
  http::Client client(Fixture::options(s.pem()));
  l = Fetch({}, client, "http://127.0.0.1:1/x");
  ASSERT_FALSE(l);
  EXPECT_THAT(l.error().text(), HasSubstr("GET http://127.0.0.1:1/x: "));
}

}  // namespace
}  // namespace vorn::exports
