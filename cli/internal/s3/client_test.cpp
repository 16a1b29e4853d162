/*
 * Checks the store client by its exact output: signed headers, request URLs, listed objects, and
 * error texts word for word. The signing tests look at what sign() returns and need no server. The
 * listing and reading tests start a FakeStore, either filled with put() or taken over with
 * intercept(), and build a client for its endpoint through store(), which freezes the clock. They
 * then compare what the client returned and, where the number or form of requests matters, what
 * seen() recorded. Since the error texts are compared literally, rewording a message in the client
 * means changing it here too.
 */
#include "cli/internal/s3/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/fake_store.hpp"

namespace vorn::s3 {
namespace {

using testsupport::FakeStore;

// The signing time goes into X-Amz-Date and into the signature, so the recorded vectors and the
// "/20260304/" scope checked below hold for this instant only. Changing it means producing the
// vectors again.
std::chrono::system_clock::time_point fixedTime() {
  // 2026-03-04T05:06:07Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
}

// Builds a client through NewS3, so its checks and defaults apply: the empty region becomes
// "us-east-1", and the null client becomes one with the overall limit per request.
S3 store(const std::string& endpoint, const std::string& region = "", const std::string& ak = "AKIDEXAMPLE",
         const std::string& sk = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY") {
  auto s = NewS3(endpoint, region, ak, sk, nullptr);
  EXPECT_TRUE(s) << s.error().text();
  // NewS3 takes no clock, so the fixed one replaces the default after construction and before
  // anything is signed.
  s->now = fixedTime;
  return *s;
}

// The name must match in exact case, as sign() spells it. A missing header gives an empty string,
// which then fails the caller's comparison instead of stopping the test program.
std::string headerOf(const SignedRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// The vectors botocore's own S3 client signed (testdata/sigv4/vectors.py).
TEST(S3Sign, EqualsBotocore) {
  struct Case {
    const char* name;
    const char* endpoint;
    const char* region;
    const char* ak;
    const char* sk;
    const char* bucket;
    const char* key;
    S3Query query;
  };
  const S3Query list = {{"list-type", {"2"}}, {"max-keys", {"1000"}}};
  // Takes the query by value, so the shared list stays as it is and calls can be nested: the
  // list-token case adds a prefix first and then a token to its own copy.
  auto with = [&](S3Query q, const char* k, const char* v) {
    q[k] = {v};
    return q;
  };
  const Case cases[] = {
      {"get-plain", "http://127.0.0.1:9000", "", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "vornbkt",
       "vol1/0000002a", {}},
      {"get-space-utf8", "http://127.0.0.1:9000/", "us-east-1", "AKIDEXAMPLE",
       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "vornbkt",
       "vol 1/d\xc3\xafr/\xc3\xa9t\xc3\xa9 \xe2\x98\x83/0000002a", {}},
      {"get-region", "https://s3.example.net:8443", "eu-west-3", "AKIAVORN", "secret with spaces", "t-000012",
       "backups/.vorn-control/manifest.json", {}},
      {"list-first", "http://127.0.0.1:9000", "", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "vornbkt",
       "", with(list, "prefix", "vol 1/\xc3\xa9")},
      {"list-token", "http://127.0.0.1:9000", "", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "vornbkt",
       "", with(with(list, "prefix", "vol1/"), "continuation-token", "1/ab+cd=/ef==")},
      {"list-noprefix", "http://127.0.0.1:9000", "", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
       "vornbkt", "", list},
  };
  // Rows are kept under their first column, the case name. The columns used later are 2 for the
  // URL, 3 for the date, 4 for the payload hash and 5 for the Authorization header.
  std::map<std::string, std::vector<std::string>> vectors;
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/cli/internal/s3/testdata/sigv4/vectors.tsv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    // Guards the indexing up to v[5] below. A row whose last column is empty would split into five
    // parts and stop here as well.
    ASSERT_EQ(cols.size(), 6u) << line;
    vectors[cols[0]] = cols;
  }
  // Ties the file to the table: a file that cannot be opened gives 0 rows and fails here, and so
  // does a vector without a case or a repeated name, which would collapse into one entry.
  ASSERT_EQ(vectors.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3 s = store(c.endpoint, c.region, c.ak, c.sk);
    SignedRequest r = s.sign("GET", c.bucket, c.key, c.query);
    const auto& v = vectors.at(c.name);
    EXPECT_EQ(headerOf(r, "X-Amz-Date"), v[3]);
    EXPECT_EQ(headerOf(r, "X-Amz-Content-Sha256"), v[4]);
    EXPECT_EQ(headerOf(r, "Authorization"), v[5]);
    // The same path; the query as a set (botocore sends it unsorted, the signature sorts it).
    auto split = [](const std::string& url) {
      // Without a "?" find gives npos, and substr(0, npos) is then the whole URL with no
      // parameters. The part called path still holds scheme and host, so these are compared too.
      auto q = url.find('?');
      std::string path = url.substr(0, q);
      std::vector<std::string> params;
      if (q != std::string::npos) {
        std::stringstream ss(url.substr(q + 1));
        for (std::string p; std::getline(ss, p, '&');) params.push_back(p);
      }
      std::sort(params.begin(), params.end());
      return std::pair{path, params};
    };
    EXPECT_EQ(split(r.url), split(v[2]));
  }
}

// Shows the encoding rules that signing depends on: a space is %20 and never "+", "*" is escaped
// while "~" is not, and "/" stays only where the caller asks for it.
TEST(S3Sign, Encoding) {
  EXPECT_EQ(uriEncode("a b/\xc3\xa9~-_.*", false), "a%20b/%C3%A9~-_.%2A");
  EXPECT_EQ(uriEncode("a/b=c", true), "a%2Fb%3Dc");
  EXPECT_EQ(canonicalQuery({}), "");
  // Names sort by byte value, so the upper-case "A" comes before "b"; the values "2", "1" of "b"
  // come out as 1, 2; and an empty value keeps its "=".
  EXPECT_EQ(canonicalQuery({{"prefix", {"v/"}}, {"b", {"2", "1"}}, {"A", {""}}}), "A=&b=1&b=2&prefix=v%2F");
  S3 s = store("http://127.0.0.1:9000");
  // The credential scope takes its day from the clock and its region from the default that NewS3
  // filled in for the empty string.
  EXPECT_NE(headerOf(s.sign("GET", "b", "", {}), "Authorization").find("/20260304/us-east-1/s3/aws4_request,"),
            std::string::npos);
}

// Every refusal comes from NewS3 itself, before any request. "localhost:9000" is listed apart from
// the numeric address because a general URL parser can take "localhost" for the scheme.
TEST(S3, EndpointAndCredentialChecks) {
  struct Case {
    const char* endpoint;
    const char* ak;
    const char* sk;
    const char* err;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", "a", "b", "endpoint must be http(s)://host[:port], got \"127.0.0.1:9000\""},
      {"localhost:9000", "a", "b", "endpoint must be http(s)://host[:port], got \"localhost:9000\""},
      {"http://", "a", "b", "endpoint must be http(s)://host[:port], got \"http://\""},
      {"http://h:9000/minio", "a", "b", "endpoint must not have a path, got \"http://h:9000/minio\""},
      {"http://h:9000", "", "b", "access key and secret key are required"},
      {"http://h:9000", "a", "", "access key and secret key are required"},
  };
  for (const auto& c : cases) {
    auto s = NewS3(c.endpoint, "", c.ak, c.sk, nullptr);
    ASSERT_FALSE(s) << c.endpoint;
    EXPECT_EQ(s.error().text(), c.err);
  }
  // A lone trailing slash is accepted and does not show up doubled in the request URL.
  auto s = NewS3("http://h:9000/", "", "a", "b", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Region, "us-east-1");
  EXPECT_EQ(s->sign("GET", "b", "k", {}).url, "http://h:9000/b/k");
}

TEST(S3, StoreMessage) {
  EXPECT_EQ(storeMessage("<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request "
                         "signature we calculated does not match</Message></Error>"),
            "The request signature we calculated does not match");
  // A message without its closing tag still gives its text. That matters because an error body can
  // be cut short before it is parsed, as the long answer in the Errors test shows.
  EXPECT_EQ(storeMessage("  <Message>cut off"), "cut off");
  EXPECT_EQ(storeMessage("\n  plain text trouble \n"), "plain text trouble");
}

// Eight matching objects at three a page make pages of 3, 3 and 2, hence three requests. Object i
// holds i bytes, so entry 5 must have size 5, and "other/0" must not appear because of the prefix.
TEST(S3, ListsEveryPageWithEscapedTokens) {
  FakeStore fs;
  fs.pageSize(3);
  for (int i = 0; i < 8; i++) fs.put("bkt", "vol 1/" + std::to_string(i), {std::string(i, 'x'), {{"ETag", "\"e" + std::to_string(i) + "\""}}});
  fs.put("bkt", "other/0", {"y", {}});
  S3 s = store(fs.endpoint());
  std::vector<Object> got;
  ASSERT_TRUE(s.List({}, "bkt", "vol 1/", [&](const Object& o) -> sys::Status {
    got.push_back(o);
    return {};
  }));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[5].Key, "vol 1/5");
  EXPECT_EQ(got[5].Size, 5);
  EXPECT_EQ(got[5].ETag, "e5");
  auto seen = fs.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/bkt?list-type=2&max-keys=1000&prefix=vol%201%2F");
  // The fake store's token "p/3=3" holds characters that have a meaning in a query, so it must
  // arrive as p%2F3%3D3. Parameters are sent in sorted order, which puts the token first.
  EXPECT_EQ(seen[1].target, "/bkt?continuation-token=p%2F3%3D3&list-type=2&max-keys=1000&prefix=vol%201%2F");
  EXPECT_EQ(seen[0].headers.find("Authorization")->second.substr(0, 16), "AWS4-HMAC-SHA256");

  // visit's error stops the listing, unchanged.
  auto st = s.List({}, "bkt", "", [&](const Object&) -> sys::Status { return sys::fail("enough"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "enough");
}

// IsTruncated is an XML boolean ("true", "1", in any case), and a page that
// gives a continuation token has more after it even without the element:
// every page is listed either way.
TEST(S3, EveryPageIsListedWhateverSaysThereIsMore) {
  // The first page always gives token t1 while its IsTruncated varies, even to "false" and to no
  // element at all; the token alone must lead to the second page. That page says FALSE and gives
  // no token, which ends the listing.
  for (std::string more : {"<IsTruncated>True</IsTruncated>", "<IsTruncated>1</IsTruncated>",
                           "<IsTruncated> TRUE </IsTruncated>", "", "<IsTruncated>false</IsTruncated>"}) {
    SCOPED_TRACE(more);
    FakeStore fs;
    // Atomic because the handler answers while the test's own thread is blocked inside List.
    std::atomic<int> n{0};
    fs.intercept([&](const httplib::Request& req, httplib::Response& res) {
      int i = n++;
      std::string xml = "<ListBucketResult>";
      if (i == 0) {
        EXPECT_FALSE(req.has_param("continuation-token"));
        xml += more + "<NextContinuationToken>t1</NextContinuationToken>";
      } else {
        EXPECT_EQ(req.get_param_value("continuation-token"), "t1");
        xml += "<IsTruncated>FALSE</IsTruncated>";
      }
      xml += "<Contents><Key>v/" + std::to_string(i) + "</Key><Size>1</Size></Contents></ListBucketResult>";
      res.set_content(xml, "application/xml");
      return true;
    });
    S3 s = store(fs.endpoint());
    std::vector<std::string> keys;
    auto st = s.List({}, "bkt", "v/", [&](const Object& o) -> sys::Status {
      keys.push_back(o.Key);
      return {};
    });
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(keys, (std::vector<std::string>{"v/0", "v/1"}));
  }
}

// An object is never held past its listed size, whatever the store says
// (a Content-Length of 200 GB) or sends (a longer body without a length).
TEST(S3, GetBytesNeverGrowsPastTheListedSize) {
  FakeStore fs;
  fs.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/bkt/v/huge") {
      // Declares 200000000000 bytes but sends four and breaks off. The expected error quotes the
      // declared length, so it must come from the headers and not from the broken body.
      res.set_content_provider(std::size_t{200000000000}, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("abcd", 4);
                                 return false;
                               });
      return true;
    }
    if (req.path == "/bkt/v/long") {
      // A chunked answer has no Content-Length, so only counting the received bytes can stop it.
      // It would send 64 KiB in pieces of 4096; with 8192 listed, the third piece goes over.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 64 << 10) {
          sink.done();
          return true;
        }
        std::string piece(4096, 'x');
        sink.write(piece.data(), piece.size());
        return true;
      });
      return true;
    }
    // Returning false leaves the request to the store's own objects, which is how v/fits gets its
    // normal answer.
    return false;
  });
  fs.put("bkt", "v/fits", {"12345", {}});
  S3 s = store(fs.endpoint());
  struct Case {
    const char* key;
    std::int64_t listed;
    std::string err;
  } cases[] = {
      {"v/huge", 4096, "bkt/v/huge: the store answered with 200000000000 bytes, more than the 4096 bytes listed"},
      {"v/long", 8192, "bkt/v/long: the store sent a longer body, more than the 8192 bytes listed"},
      {"v/fits", 4, "bkt/v/fits: the store answered with 5 bytes, more than the 4 bytes listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = s.GetBytes({}, "bkt", c.key, c.listed);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
  }
  // The limit is inclusive: the same five bytes that fail with a limit of 4 are returned whole
  // with 5.
  auto fits = s.GetBytes({}, "bkt", "v/fits", 5);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->second, "12345");
}

// A page that says the listing goes on but gives no token to go on with is
// an error, not the end: ending there would pass a part of the listing off
// as all of it.
TEST(S3, TruncatedPageWithoutTokenIsAnError) {
  // A missing token element and an empty one must be treated alike.
  for (const char* token : {"", "<NextContinuationToken></NextContinuationToken>"}) {
    SCOPED_TRACE(token);
    FakeStore fs;
    fs.intercept([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("<R><IsTruncated>true</IsTruncated>") + token +
                          "<Contents><Key>v/a</Key><Size>1</Size></Contents></R>",
                      "application/xml");
      return true;
    });
    S3 s = store(fs.endpoint());
    int n = 0;
    auto st = s.List({}, "bkt", "v/", [&](const Object&) -> sys::Status {
      n++;
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "listing bkt/v/: the store said the listing goes on but gave no continuation token");
    // The page's object was handed to visit before the error came, so a caller may already have
    // acted on part of a listing that then fails.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fs.seen().size(), 1u);
  }
}

// A store that redirects: a signed GET follows a 307 to another host without
// its signature, and with that host's own Host header; a redirect that is not
// followed is the request's failure.
TEST(S3, RedirectsKeepTheSignatureToItsHost) {
  FakeStore first, second;
  second.put("bkt", "v/a", {"moved", {}});
  first.intercept([&](const httplib::Request& req, httplib::Response& res) {
    // v/a gets a 307 that points to the second store; any other path gets a 302 with no Location,
    // which the client cannot follow.
    res.status = req.path == "/bkt/v/a" ? 307 : 302;
    if (res.status == 307) res.set_header("Location", second.endpoint() + req.path);
    return true;
  });
  S3 s = store(first.endpoint());
  auto g = s.GetBytes({}, "bkt", "v/a", 1 << 20);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->second, "moved");
  auto seen = second.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(seen[0].headers.find("Host")->second, second.endpoint().substr(7));
  auto b = s.GetBytes({}, "bkt", "v/b", 1 << 20);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "GET " + first.endpoint() + "/bkt/v/b: the server answered 302 without a usable Location");
}

// A store whose pages go round ends the listing at the first repeat: the same
// token again, or a key listed before (under a fresh token), also within a page.
TEST(S3, LoopingListingEnds) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;  // token, keys
    std::size_t requests;
    std::string err;
  } cases[] = {
      {"token again", {{"t1", {"v/a"}}, {"t1", {"v/b"}}}, 2,
       "listing bkt/v/: the store gave the continuation token \"t1\" a second time; its listing goes round in circles"},
      {"keys again", {{"t1", {"v/a", "v/b"}}, {"t2", {"v/c"}}, {"t3", {"v/a", "v/b"}}}, 3,
       "listing bkt/v/: the store listed \"v/a\" twice; its listing goes round in circles"},
      {"key twice in a page", {{"t1", {"v/a", "v/a"}}}, 1,
       "listing bkt/v/: the store listed \"v/a\" twice; its listing goes round in circles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore fs;
    // The pages, then the last one again and again (up to 50 requests, so a
    // listing that does not stop still ends this test).
    std::atomic<std::size_t> n{0};
    fs.intercept([&](const httplib::Request&, httplib::Response& res) {
      std::size_t i = n++;
      // Requests past the last page get that page again, so the index stays in range.
      const auto& [token, keys] = c.pages[std::min(i, c.pages.size() - 1)];
      std::string xml = "<ListBucketResult><IsTruncated>" + std::string(i < 50 ? "true" : "false") +
                        "</IsTruncated><NextContinuationToken>" + token + "</NextContinuationToken>";
      for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
      res.set_content(xml + "</ListBucketResult>", "application/xml");
      return true;
    });
    S3 s = store(fs.endpoint());
    std::set<std::string> visited;
    auto st = s.List({}, "bkt", "v/", [&](const Object& o) -> sys::Status {
      // Not only must the listing fail, but the repeated key must never reach visit a second time.
      EXPECT_TRUE(visited.insert(o.Key).second) << o.Key;
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_EQ(fs.seen().size(), c.requests);
  }
}

// Goes through the kinds of failure in turn: missing object, refused request, server error,
// unreadable listing, bad size and no connection. Each later intercept() replaces the handler
// before it.
TEST(S3, Errors) {
  FakeStore fs;
  S3 s = store(fs.endpoint());
  auto missing = s.GetBytes({}, "bkt", "vol/0000002a", 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "bkt/vol/0000002a: object not found");
  // Callers can tell a missing object by its typed cause instead of comparing the text.
  EXPECT_TRUE(missing.error().is<ObjectNotFound>());

  fs.intercept([](const httplib::Request& req, httplib::Response& res) {
    // The bucket name chooses the answer: requests on "plain" get a 500 with plain text, others a
    // 403 with an XML error.
    res.status = req.path.find("plain") != std::string::npos ? 500 : 403;
    if (res.status == 500)
      res.set_content(std::string(" busy ") + std::string(5000, 'z'), "text/plain");
    else
      res.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does "
                      "not match the signature you provided.</Message></Error>",
                      "application/xml");
    return true;
  });
  auto denied = s.Get({}, "bkt", "a b/c");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(),
            "GET /bkt/a%20b/c: HTTP 403 The request signature we calculated does not match the signature you provided.");
  auto busy = s.List({}, "plain", "x/", [](const Object&) -> sys::Status { return {}; });
  ASSERT_FALSE(busy);
  // Only the first 2048 bytes of an error body are used, cut before trimming: " busy " takes 6 of
  // them, which leaves 2042 of the 5000 z's. The message names the path without the listing's
  // query.
  EXPECT_EQ(busy.error().text(), "GET /plain: HTTP 500 busy " + std::string(2042, 'z'));

  fs.intercept([](const httplib::Request&, httplib::Response& res) {
    // The root element is never closed, so the listing must fail as a whole. Only the start of the
    // message is checked, which leaves the wording of the XML trouble open.
    res.set_content("<ListBucketResult><Contents><Key>a</Key><Size>x1</Size></Contents>", "application/xml");
    return true;
  });
  auto bad = s.List({}, "bkt", "v/", [](const Object&) -> sys::Status { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("listing bkt/v/: ")) << bad.error().text();
  fs.intercept([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<ListBucketResult><Contents><Key>a</Key><Size>x1</Size></Contents></ListBucketResult>",
                    "application/xml");
    return true;
  });
  auto size = s.List({}, "bkt", "v/", [](const Object&) -> sys::Status { return {}; });
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().text(), "listing bkt/v/: the size \"x1\" of \"a\" is not a whole number of bytes");

  // NewS3 does not connect, so an endpoint where nothing listens is noticed only at the first
  // request. Such an error names the full URL, while an HTTP status error names just the path.
  auto down = NewS3("http://127.0.0.1:1", "", "a", "b", nullptr);
  auto refused = down->GetBytes({}, "bkt", "k", 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("GET http://127.0.0.1:1/bkt/k: ")) << refused.error().text();
}

// Metadata names lose their x-amz-meta- prefix and become lower case, the first of two "Twice"
// headers wins, and X-Other is left out. Quotes are stripped from the ETag but kept in metadata
// values, as the hmac entry shows.
TEST(S3, GetReadsHeadersAndMetadata) {
  FakeStore fs;
  fs.put("bkt", "v/00000000",
         {std::string(4096, 'b'),
          {{"ETag", " \"abc\" "},
           {"Content-Encoding", "deflate, encrypt-AES-128-CBC"},
           {"X-Amz-Meta-S3backer-Blocksize", "4096"},
           {"x-amz-meta-s3backer-hmac", "\"0a1b\""},
           {"X-Amz-Meta-Twice", "first"},
           {"X-Amz-Meta-Twice", "second"},
           {"X-Other", "no"}}});
  S3 s = store(fs.endpoint());
  auto g = s.Get({}, "bkt", "v/00000000");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->Size, 4096);
  EXPECT_EQ(g->ETag, "abc");
  EXPECT_EQ(g->ContentEncoding, "deflate, encrypt-AES-128-CBC");
  EXPECT_EQ(g->Meta, (std::map<std::string, std::string>{
                         {"s3backer-blocksize", "4096"}, {"s3backer-hmac", "\"0a1b\""}, {"twice", "first"}}));
  // GetBytes returns the same metadata along with the body, here with a limit equal to the
  // object's exact size.
  auto b = s.GetBytes({}, "bkt", "v/00000000", 4096);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second, std::string(4096, 'b'));
  EXPECT_EQ(b->first.Meta.at("s3backer-blocksize"), "4096");
}

}  // namespace
}  // namespace vorn::s3
