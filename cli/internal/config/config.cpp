#include "cli/internal/config/config.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/config/switch.hpp"
#include "cli/internal/sys/fd.hpp"
#include "cli/internal/sys/file.hpp"
#include "cli/internal/sys/path.hpp"
#include "cli/internal/text/ascii.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::config {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Far above any real profiles file; keeps a path that names a device from hanging a run.
constexpr std::size_t kMaxFileBytes = 16 << 20;
// A release-signing key file holds a few lines.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

bool isDefaultName(std::string_view name) { return name.empty() || name == "default"; }

ordered_json profileJSON(const Profile& p) {
  ordered_json o = ordered_json::object();
  o["api_base"] = p.APIBase;
  if (!p.Token.empty()) o["token"] = p.Token;
  if (!p.DownloadBase.empty()) o["download_base"] = p.DownloadBase;
  if (!p.CACert.empty()) o["ca_cert"] = p.CACert;
  if (p.Insecure) o["insecure"] = true;
  if (!p.UpdateKey.empty()) o["update_pubkey"] = p.UpdateKey;
  if (!p.Email.empty()) o["email"] = p.Email;
  if (p.Operator) o["operator"] = *p.Operator;
  return o;
}

// "a number", "an array", ... for the type complaints.
std::string kindOf(const json& v) {
  std::string t = v.type_name();
  return (t == "array" || t == "object" ? "an " : "a ") + t;
}

// The type a known key must have; null counts as absent. Unknown keys are
// ignored. The complaint names the key with its place ("profiles.work.token").
sys::Status wantType(const json& o, std::string_view key, json::value_t type, std::string_view prefix) {
  const json* v = text::findMember(o, key);
  if (!v || v->is_null() || v->type() == type) return {};
  const char* want = type == json::value_t::string ? "a string" : type == json::value_t::boolean ? "a boolean"
                                                                                                 : "an object";
  return sys::fail(fmt::format("\"{}{}\" is {}, not {}", prefix, key, kindOf(*v), want));
}

sys::Result<Profile> readProfile(const json& o, std::string_view prefix) {
  if (!o.is_null() && !o.is_object())
    return sys::fail(fmt::format("\"{}\" is {}, not an object", prefix.substr(0, prefix.size() - 1), kindOf(o)));
  for (const char* key : {"api_base", "token", "download_base", "ca_cert", "update_pubkey", "email"})
    if (auto st = wantType(o, key, json::value_t::string, prefix); !st) return std::unexpected(st.error());
  for (const char* key : {"insecure", "operator"})
    if (auto st = wantType(o, key, json::value_t::boolean, prefix); !st) return std::unexpected(st.error());
  Profile p;
  p.APIBase = text::jstr(o, "api_base");
  p.Token = text::jstr(o, "token");
  p.DownloadBase = text::jstr(o, "download_base");
  p.CACert = text::jstr(o, "ca_cert");
  p.Insecure = text::flag(o, "insecure", text::Spellings::Boolean).value_or(false);
  p.UpdateKey = text::jstr(o, "update_pubkey");
  p.Email = text::jstr(o, "email");
  if (const json* op = text::findMember(o, "operator"); op && op->is_boolean()) p.Operator = op->get<bool>();
  return p;
}

// nlohmann's description of why `data` is not JSON, without its "[json.exception...] " tag.
std::string parseErrorText(std::string_view data) {
  try {
    json ignored = json::parse(data.begin(), data.end());
    (void)ignored;
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
  }
  return "syntax error";
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

sys::Result<bool> readSwitch(std::string_view what, std::string_view value) {
  for (std::string_view yes : {"1", "true", "yes"})
    if (text::iequalsASCII(value, yes)) return true;
  for (std::string_view no : {"0", "false", "no"})
    if (text::iequalsASCII(value, no)) return false;
  return sys::fail(
      fmt::format("{}: {} is not a yes/no value (1, true, yes; 0, false, no)", what, text::quote(value)));
}

std::string Profile::UpdatePubKey() const {
  std::string key(text::trimSpace(UpdateKey));
  if (key.empty()) return key;
  if (key.starts_with("RW") || key.find("untrusted comment") != std::string::npos) return key;
  auto content = sys::readFile(key, kMaxKeyFileBytes);
  return content ? *content : key;
}

std::optional<Profile> File::Get(std::string_view name) const {
  if (isDefaultName(name)) return static_cast<const Profile&>(*this);
  auto it = Profiles.find(std::string(name));
  if (it == Profiles.end()) return std::nullopt;
  return it->second;
}

void File::Set(std::string_view name, const Profile& p) {
  if (isDefaultName(name)) {
    static_cast<Profile&>(*this) = p;
    return;
  }
  Profiles[std::string(name)] = p;
}

void File::Delete(std::string_view name) {
  if (isDefaultName(name)) {
    static_cast<Profile&>(*this) = Profile{};
    return;
  }
  Profiles.erase(std::string(name));
  if (Current == name) Current.clear();
}

std::string Dir() {
  if (sys::envSet("VORN_CONFIG_DIR")) return sys::envOr("VORN_CONFIG_DIR");
  if (sys::envSet("HOME")) return sys::joinPath({sys::envOr("HOME"), ".vorn"});
  return ".vorn";
}

std::string Path() { return sys::joinPath({Dir(), "config"}); }

std::string Encode(const File& f) {
  ordered_json top = profileJSON(f);
  if (!f.Current.empty()) top["current_profile"] = f.Current;
  if (!f.Profiles.empty()) {
    // std::map orders names by byte, as the file wants them.
    ordered_json named = ordered_json::object();
    for (const auto& [name, p] : f.Profiles) named[name] = profileJSON(p);
    top["profiles"] = std::move(named);
  }
  // The file has always been written with <, > and & escaped (\u003c ...).
  std::string out = text::encodeJSON(top, text::JSONStyle{.indent = 2, .escapeHTML = true});
  out += '\n';
  return out;
}

sys::Result<File> Decode(std::string_view data, std::string_view path) {
  auto v = text::parseJSON(data);
  if (!v) return sys::fail(fmt::format("{} is not valid JSON: {}", path, parseErrorText(data)));
  File f;
  if (v->is_null()) return f;
  if (!v->is_object())
    return sys::fail(fmt::format("{} is not valid JSON: the top level is {} {}, not an object", path,
                                 v->is_array() ? "an" : "a", v->type_name()));
  // A known key of another type fails the whole file, so that the next save
  // cannot drop what it holds.
  auto invalid = [&](const sys::Error& e) { return sys::fail(fmt::format("{} is not valid JSON: {}", path, e.text())); };
  auto top = readProfile(*v, "");
  if (!top) return invalid(top.error());
  static_cast<Profile&>(f) = std::move(*top);
  if (auto st = wantType(*v, "current_profile", json::value_t::string, ""); !st) return invalid(st.error());
  if (auto st = wantType(*v, "profiles", json::value_t::object, ""); !st) return invalid(st.error());
  f.Current = text::jstr(*v, "current_profile");
  for (const auto& [name, p] : text::objectOf(*v, "profiles").items()) {
    auto one = readProfile(p, "profiles." + name + ".");
    if (!one) return invalid(one.error());
    f.Profiles[name] = std::move(*one);
  }
  return f;
}

sys::Result<File> Load() {
  const std::string p = Path();
  // O_NONBLOCK only so that opening a FIFO cannot wait; reads are blocking.
  sys::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  auto refuse = [&p](mode_t mode) {
    return sys::fail(fmt::format("refusing to read {}: it is readable by group/other (mode {:04o}). Fix with: chmod 600 {}",
                                 p, mode & 0777, p));
  };
  if (!fd) {
    // The file is looked up before it is read: a path that cannot be looked
    // up fails as such, and a file with group/other bits is refused even
    // when it cannot be opened.
    const int openErr = errno;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return File{};
      return sys::fail(sys::errnoError("stat " + p, errno));
    }
    if (st.st_mode & 077) return refuse(st.st_mode);
    return sys::fail(sys::errnoError("open " + p, openErr));
  }
  // The mode is judged on the file that is read, not on a path looked up twice.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys::fail(sys::errnoError("stat " + p, errno));
  if (st.st_mode & 077) return refuse(st.st_mode);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  auto data = sys::readAll(fd.get(), kMaxFileBytes);
  if (!data) {
    // "read: <cause>" -> "read <path>: <cause>"
    std::string cause = data.error().text();
    if (cause.starts_with("read: ")) cause.erase(0, 6);
    sys::Error e("read " + p + ": " + cause);
    if (int code = sys::errnoOf(data.error())) e.with(sys::Errno(code));
    return sys::fail(std::move(e));
  }
  if (text::trimSpace(*data).empty()) return File{};
  return Decode(*data, p);
}

sys::Result<Resolved> Resolve(std::string_view profile, std::string_view api, std::string_view token,
                              std::string_view caCert, bool insecure) {
  auto file = Load();
  if (!file) return sys::fail(file.error());

  std::string name(profile);
  if (name.empty()) name = sys::envOr("VORN_PROFILE");
  if (name.empty()) name = file->Current;
  if (name.empty()) name = "default";

  // "default" is always the top-level profile, even when profiles holds one of that name.
  std::optional<Profile> chosen = file->Get(name);
  if (!chosen)
    return sys::fail(fmt::format("no profile named {} in {} (see `vorn config profiles`)", text::quote(name), Path()));

  Resolved r;
  static_cast<Profile&>(r) = *chosen;
  r.Name = name;
  r.Source = r.Token.empty() ? "none" : "file";

  if (sys::envSet("VORN_API_BASE")) r.APIBase = sys::envOr("VORN_API_BASE");
  if (sys::envSet("VORN_TOKEN")) {
    r.Token = sys::envOr("VORN_TOKEN");
    r.Source = "env";
  }
  if (sys::envSet("VORN_CA_CERT")) r.CACert = sys::envOr("VORN_CA_CERT");
  // A true word turns verification off, a false one leaves the profile's
  // setting, and any other word stops the resolution.
  if (sys::envSet("VORN_INSECURE")) {
    auto on = readSwitch("VORN_INSECURE", sys::envOr("VORN_INSECURE"));
    if (!on) return sys::fail(on.error());
    if (*on) r.Insecure = true;
  }
  if (sys::envSet("VORN_DOWNLOAD_BASE")) r.DownloadBase = sys::envOr("VORN_DOWNLOAD_BASE");

  if (!api.empty()) r.APIBase = api;
  if (!token.empty()) {
    r.Token = token;
    r.Source = "flag";
  }
  if (!caCert.empty()) r.CACert = caCert;
  if (insecure) r.Insecure = true;

  if (r.APIBase.empty()) r.APIBase = DefaultAPIBase;
  r.APIBase = trimTrailingSlashes(std::move(r.APIBase));
  if (r.DownloadBase.empty()) r.DownloadBase = DefaultDownloadBase;
  r.DownloadBase = trimTrailingSlashes(std::move(r.DownloadBase));
  return r;
}

}  // namespace vorn::config
