#include "cli/internal/update/client.hpp"

#include <fmt/format.h>

#include "cli/internal/http/client.hpp"
#include "cli/internal/sys/host.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/sha256.hpp"
#include "cli/internal/update/archive.hpp"
#include "cli/internal/update/sign.hpp"

#ifndef VORN_HOSTED_WEB_BASE
#define VORN_HOSTED_WEB_BASE "https://vornvale.io"
#endif

namespace vorn::update {

using sys::fail;

std::string DesktopInstallerURL() {
  return std::string(VORN_HOSTED_WEB_BASE) + "/dl/desktop/macos/latest/Vornvale-arm64.pkg";
}

// ---------------------------------------------------------------- client

sys::Result<std::string> Client::get(const std::string& url, std::size_t limit) const {
  if (!http::splitURL(url)) return fail(fmt::format("parse {}: not a valid URL", text::quote(url)));
  // Timeout is how long a fetch may go without progress (slower than
  // kSlowestRate): a stalled server is given up on then, not at the
  // Deadline. Deadline bounds a fetch in all, so a server that trickles
  // cannot hold it for ever; in that time a release archive arrives over
  // any line of a few hundred KB/s (a line slower than that fails at the
  // Deadline, saying so).
  http::Options opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline);
  opts.headerTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(Timeout);
  opts.lowSpeedBytes = kSlowestRate;
  opts.lowSpeedTime = Timeout;
  http::Client client(std::move(opts), 1);
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", UserAgent}};
  req.bodyLimit = limit;
  std::string body;
  auto resp = client.perform({}, req, nullptr, [&](std::string_view piece) -> sys::Status {
    body.append(piece);
    return {};
  });
  // Everything after the URL parsed, a refused redirect or scheme included,
  // is a failure to fetch.
  if (!resp) {
    const auto* f = resp.error().as<http::Failure>();
    return fail(fmt::format("cannot fetch {}: {}", url, f ? f->reason : resp.error().text()));
  }
  if (resp->status != 200) return fail(fmt::format("{}: HTTP {}", url, resp->status));
  return body;
}

sys::Result<Manifest> Client::Latest() const {
  std::string base = DownloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = get(base + "/cli/latest.json", kIndexLimit);
  if (!body) return fail(body.error());
  auto m = decodeManifest(*body);
  if (!m) return fail("latest.json: " + m.error().text());
  if (m->Version.empty() || m->Files.empty()) return fail("latest.json: no version or files");
  return m;
}

sys::Result<std::string> Client::Fetch(const Manifest& m) const {
  auto it = m.Files.find(std::string(sys::kPlatform));
  if (it == m.Files.end()) return fail(fmt::format("no build of {} for {}", m.Version, sys::kPlatform));
  const ManifestFile& f = it->second;
  std::string folder = f.URL.substr(0, f.URL.rfind('/') + 1);
  std::string sumsURL = f.Sums.empty() ? folder + "SHA256SUMS" : f.Sums;
  std::string sigURL = f.Sig.empty() ? sumsURL + ".minisig" : f.Sig;

  auto sums = get(sumsURL, kSumsLimit);
  if (!sums) return fail(sums.error());
  auto sig = get(sigURL, kSigLimit);
  if (!sig) return fail(sig.error());
  auto key = ParsePublicKey(PubKey.empty() ? BuiltinPublicKey() : std::string_view(PubKey));
  if (!key) return fail(key.error());
  if (auto st = key->Verify(*sums, *sig); !st) return fail(st.error());

  std::string name = f.URL.substr(f.URL.rfind('/') + 1);
  std::string want = sumEntry(*sums, name);
  if (want.empty()) return fail(fmt::format("SHA256SUMS has no entry for {}", name));
  // The index is not signed: it must not be able to hand out another
  // platform's build from the same signed list.
  if (std::string other = otherPlatform(name); !other.empty())
    return fail(fmt::format("SHA256SUMS gives {} to another platform ({}), not {}; not installing it", name, other,
                            sys::kPlatform));
  if (!f.SHA256.empty() && text::asciiLower(f.SHA256) != text::asciiLower(want))
    return fail("latest.json and the signed SHA256SUMS disagree about the archive checksum");

  auto archiveBytes = get(f.URL, kArchiveLimit);
  if (!archiveBytes) return fail(archiveBytes.error());
  if (text::sha256Hex(*archiveBytes) != text::asciiLower(want))
    return fail("downloaded archive does not match its signed checksum; not installing it");
  return extractBinary(*archiveBytes, name);
}

}  // namespace vorn::update
