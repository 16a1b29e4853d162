// Handle: the one dispatcher of every request, and the REST forwarding.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cli/internal/agent/agent.hpp"
#include "cli/internal/agent/params.hpp"
#include "cli/internal/api/listed.hpp"
#include "cli/internal/text/credential.hpp"
#include "cli/internal/text/json.hpp"
#include "cli/internal/text/quote.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kBadShape = "jsonrpc 2.0 with a method, please";
constexpr std::string_view kNotSignedIn = "this computer is not signed in (auth.enroll first)";
constexpr std::string_view kOperatorOnly = "operator commands are not available to this account";

}  // namespace

namespace {

// What no error of a request shows: the secrets its parameters carry and
// the session's token, by the rule every client's output follows.
text::Secrets secretsOf(const json& params, const Session* session) {
  std::vector<std::string> own = text::credentialTexts(params);
  if (session) own.push_back(session->Token);
  return text::Secrets({}, std::move(own));
}

// The texts a result hands on in words: a note, a success text, an
// engine's or a tool's words.
constexpr std::array<std::string_view, 5> kHandedOn = {"note", "output", "message", "warning", "detail"};

// A local method's result with the texts it hands on through the secrets
// rule, as its errors' words go: an engine's error quoted in a note shows
// no more than the same words as an error.
json handedOn(json result, const text::Secrets& secrets) {
  if (!result.is_object()) return result;
  for (auto it = result.begin(); it != result.end(); ++it)
    if (it.value().is_string() && std::find(kHandedOn.begin(), kHandedOn.end(), it.key()) != kHandedOn.end())
      it.value() = secrets.words(it.value().get_ref<const std::string&>());
  return result;
}

// Exceptions from libraries stop here and travel as internal errors. An
// error's words go through the secrets rule, whoever wrote them, and so do
// the texts a local method's result hands on (a forwarded result is the
// service's answer, passed on as it came).
template <class Run>
void settle(Response& resp, const text::Secrets& secrets, Run&& run, bool local = true) {
  sys::Result<json> out;
  try {
    out = run();
  } catch (const std::exception& e) {
    out = sys::fail(e.what());
  }
  if (out) {
    resp.Result = local ? handedOn(std::move(*out), secrets) : std::move(*out);
  } else {
    resp.Error = toRPCError(out.error());
    resp.Error->Message = secrets.quoting(resp.Error->Message, api::ruledWords(out.error()));
  }
}

const json& paramsOf(const Request& req) {
  // Both branches are lvalues, so the parameters are not copied.
  static const json kNoParams = json::object();
  return req.Params.is_object() ? req.Params : kNoParams;
}

}  // namespace

Response Agent::Handle(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub, const Request& req) {
  if (auto r = answerAtHand(ctx, sub, req)) return std::move(*r);
  return handleWaiting(ctx, sub, req);
}

std::optional<Response> Agent::answerAtHand(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub,
                                            const Request& req) {
  Response resp;
  resp.ID = req.ID;
  if (req.JSONRPC != "2.0" || req.Method.empty()) {
    resp.Error = RPCError(CodeInvalidRequest, std::string(kBadShape));
    return resp;
  }
  if (auto it = localIndex_.find(req.Method); it != localIndex_.end()) {
    const Local& local = locals_[it->second];
    if (!local.atHand) return std::nullopt;
    if (req.Method == "events.subscribe" && sub) subscribe(sub);
    const auto session = current();
    settle(resp, secretsOf(paramsOf(req), session.get()), [&] { return runLocal(local, ctx, paramsOf(req)); });
    return resp;
  }
  const Route* route = findRoute(req.Method);
  if (!route) {
    resp.Error = RPCError(CodeMethodNotFound, "unknown method " + req.Method);
    return resp;
  }
  auto session = current();
  if (!session) {
    resp.Error = RPCError(CodeNotSignedIn, std::string(kNotSignedIn));
    return resp;
  }
  if (route->admin && !session->IsAdmin) {
    resp.Error = RPCError(CodeMethodNotFound, std::string(kOperatorOnly));
    return resp;
  }
  if (!session->client) {
    resp.Error = RPCError(CodeInternal, "the session has no REST client");
    return resp;
  }
  return std::nullopt;
}

bool Agent::answerAsText(const sys::Context& ctx, const PlainRequest& req, std::string& out) {
  // The checks of answerAtHand that come before a local method runs.
  if (req.JSONRPC != "2.0" || req.Method.empty()) return false;
  auto it = localIndex_.find(std::string(req.Method));
  if (it == localIndex_.end()) return false;
  const Local& local = locals_[it->second];
  if (!local.atHand || !local.text) return false;
  // The line appendResponse writes for a reply with this id and result.
  const size_t mark = out.size();
  appendReplyHead(out, req.ID);
  out += R"(,"result":)";
  bool done = false;
  try {
    done = local.text(ctx, out);
  } catch (const std::exception&) {
  }
  if (!done) {
    out.resize(mark);
    return false;
  }
  out += '}';
  return true;
}

Response Agent::handleWaiting(const sys::Context& ctx, const std::shared_ptr<Subscriber>& sub, const Request& req) {
  Response resp;
  resp.ID = req.ID;
  const json& params = paramsOf(req);
  if (auto it = localIndex_.find(req.Method); it != localIndex_.end()) {
    if (req.Method == "events.subscribe" && sub) subscribe(sub);
    const Local& local = locals_[it->second];
    const auto session = current();
    settle(resp, secretsOf(params, session.get()), [&] { return runLocal(local, ctx, params); });
    return resp;
  }
  // A forwarded method: the session may have changed since answerAtHand looked.
  if (auto r = answerAtHand(ctx, sub, req)) return std::move(*r);
  const Route* route = findRoute(req.Method);
  auto session = current();
  if (!route || !session || !session->client) {
    resp.Error = RPCError(CodeNotSignedIn, std::string(kNotSignedIn));
    return resp;
  }
  // The name of the volume a change acts on, as `vorn` has it: the
  // caller's (an empty one is none); the volume list is read when the
  // answer names the volume by a text and no name was given, or names it
  // otherwise than the name given (a rename during the call), before the
  // answer is judged. A name is a name whatever its letters ("2024"). The
  // volume is the id as its path gives it: 7, 7.0, "7" and "07" all name
  // volume 7.
  std::string name;
  if (const json* given = text::findMember(params, kTargetName); given && given->is_string())
    name = given->get<std::string>();
  std::function<std::string()> fresh;
  if (!route->params.empty() && route->params.front() == "volume_id" && route->verb != "GET" &&
      api::judgesByName(route->verb, route->path))
    if (const std::int64_t id = volumeIdParam(params); id > 0) fresh = api::volumeNameAnew(*session->client, id, ctx);
  settle(resp, secretsOf(params, session.get()), [&]() -> sys::Result<json> {
    return callREST(*session->client, *route, params, ctx, name, fresh);
  }, false);
  return resp;
}

sys::Result<json> callREST(const api::Client& client, const Route& route, const json& params,
                           const sys::Context& ctx, std::string_view name,
                           const std::function<std::string()>& fresh) {
  json rest = params.is_object() ? params : json::object();
  rest.erase(std::string(kTargetName));
  std::string path(route.path);
  for (std::string_view name : route.params) {
    auto it = rest.find(name);
    // A null value has no usable text: treated as missing.
    if (it == rest.end() || it->is_null()) return sys::fail(paramError(fmt::format("{} needs {}", route.name, name)));
    std::string segment = text::jtext(*it);
    if (segment.empty()) return sys::fail(paramError(fmt::format("{} needs {}", route.name, name)));
    // Escaping leaves dots alone, and "." or ".." would move the request to another path.
    if (segment == "." || segment == "..")
      return sys::fail(paramError(fmt::format("{}: {} cannot be {}", route.name, name, text::quote(segment))));
    std::string placeholder = fmt::format("{{{}}}", name);
    if (auto at = path.find(placeholder); at != std::string::npos)
      path.replace(at, placeholder.size(), escapeSegment(segment));
    rest.erase(it);
  }

  sys::Result<std::optional<json>> reply;
  if (route.verb == "GET" || route.verb == "DELETE") {
    api::Query query;
    for (const auto& [key, value] : rest.items()) {
      if (value.is_null()) continue;
      if (value.is_array()) {
        for (const auto& el : value) query.emplace_back(key, text::jtext(el));
      } else {
        query.emplace_back(key, text::jtext(value));
      }
    }
    reply = client.Do(route.verb, path, query, std::nullopt, ctx, name, fresh);
  } else if (route.verb == "POST") {
    // An empty object is sent when there is nothing left for the body.
    reply = client.Do("POST", path, {}, rest.empty() ? json::object() : std::move(rest), ctx, name, fresh);
  } else {
    reply = client.Do(route.verb, path, {}, rest.empty() ? std::nullopt : std::optional<json>(std::move(rest)), ctx,
                      name, fresh);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->has_value() ? std::move(**reply) : json();
}

std::optional<sys::Result<json>> Agent::callLocal(const std::string& name, const sys::Context& ctx,
                                                  const json& params) {
  auto it = localIndex_.find(name);
  if (it == localIndex_.end()) return std::nullopt;
  try {
    return runLocal(locals_[it->second], ctx, params);
  } catch (const std::exception& e) {
    return sys::Result<json>(sys::fail(e.what()));
  }
}

}  // namespace vorn::agent
