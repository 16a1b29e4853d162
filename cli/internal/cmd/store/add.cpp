// vorn store add: probe and register a bucket.
#include <memory>
#include <string>

#include <fmt/ranges.h>

#include "cli/internal/cmd/answers.hpp"
#include "cli/internal/cmd/root.hpp"
#include "cli/internal/cmd/store/common.hpp"
#include "cli/internal/cmd/validate.hpp"
#include "cli/internal/text/json.hpp"

namespace vorn::cmd {

// Posts a new store's settings to /v1/stores and prints one confirmation line. The flags write
// into a shared storeFlags that the run closure also holds, so their target outlives this
// function. A run obtains the client first, then requires a name and checks the settings, and only
// then sends the request.
std::unique_ptr<command::Command> newStoreAddCmd(app& a) {
  auto f = std::make_shared<storeFlags>();
  auto c = std::make_unique<command::Command>();
  c->use = "add";
  c->shortHelp = "Probe and register a bucket";
  f->bind(*c, true);
  c->run = [&a, f](command::Command&, const command::Args&) -> sys::Status {
    auto client = a.api(false);
    if (!client) return sys::fail(client.error());
    if (f->name.empty()) return sys::fail(usage("--name is required"));
    if (auto st = checkStore(f->name, f->provider, f->endpoint, f->bucket, f->region, true); !st) return st;
    json body = f->body();
    body["name"] = f->name;
    auto reply = (*client)->Post("/v1/stores", body, Shape::change());
    if (!reply) return sys::fail(reply.error());
    // What the answer leaves out is left out of the line; the name is the one sent.
    const json r = text::objectOf(*reply);
    // With id 3 and state ready the line ends in " (id 3, state ready)"; with neither field it
    // ends after the name, without empty brackets.
    std::vector<std::string> facts;
    if (auto id = field(r, "id"); !id.empty()) facts.push_back("id " + id);
    if (auto state = field(r, "state"); !state.empty()) facts.push_back("state " + state);
    return a.printer->Done(*reply, "registered store {}{}", fieldOr(r, "name", f->name),
                           facts.empty() ? "" : fmt::format(" ({})", fmt::join(facts, ", ")));
  };
  return c;
}

}  // namespace vorn::cmd
