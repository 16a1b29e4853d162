// vorn store probe: check a bucket and its credentials without saving them.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/store/common.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/quote.hpp"
#include "cli/internal/text/unicode.hpp"

namespace vorn::cmd {

namespace {

using sys::fail;

// A probe result: the reply as JSON in the JSON and plain forms; in the
// table form its state, one marked line per check and its features, under
// --quiet too.
sys::Status printProbe(app& a, const std::optional<json>& reply) {
  if (a.printer->Format != output::Format::Table) return a.printer->PrintJSON(reply);
  const json r = text::objectOf(reply);
  std::string out = fmt::format("state: {}\n", field(r, "state"));
  for (const json& check : objectsIn(r, "checks")) {
    auto ok = check.find("ok");
    const char* mark = ok != check.end() && ok->is_boolean() && ok->get<bool>() ? "ok  " : "FAIL";
    std::string label = field(check, "check");
    if (label.empty()) label = field(check, "name");
    // Padded to 24 characters as shown (escaped first, as the printer will).
    label = text::displayText(label);
    if (auto n = text::runeCount(label); n < 24) label.append(24 - n, ' ');
    out += fmt::format("  {} {} {}\n", mark, label, field(check, "detail"));
  }
  if (std::string features = field(r, "features"); !features.empty()) out += fmt::format("features: {}\n", features);
  return a.printer->PrintText(out);
}

}  // namespace

std::unique_ptr<command::Command> newStoreProbeCmd(app& a) {
  auto f = std::make_shared<storeFlags>();
  auto c = std::make_unique<command::Command>();
  c->use = "probe";
  c->shortHelp = "Check a bucket and its credentials without saving them";
  f->bind(*c, false);
  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    if (auto st = checkStore("", f->provider, f->endpoint, f->bucket, f->region, false); !st) return st;
    auto client = a.api(false);
    if (!client) return fail(client.error());
    auto reply = (*client)->Post("/v1/stores/probe", f->body(), Shape::lenient());
    if (!reply) return fail(reply.error());
    return printProbe(a, *reply);
  };
  return c;
}

}  // namespace vorn::cmd
