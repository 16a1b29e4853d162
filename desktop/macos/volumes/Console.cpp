#include "desktop/macos/volumes/Console.hpp"
#include "cli/internal/text/json.hpp"
#include "desktop/macos/core/Lenient.hpp"
#include "desktop/macos/core/Readers.hpp"

#include <algorithm>

namespace vornvale {

namespace {

bool flag(const Json& obj, std::string_view key) {
  return vorn::text::flag(obj, key, vorn::text::Spellings::Boolean).value_or(false);
}

}  // namespace

JsonList consoleMethods(const Json& reply, const Json& auth) {
  const bool isOperator = vorn::text::adminFlag(auth).value_or(false);
  JsonList out;
  for (Json& m : asObjectList(reply)) {
    if (flag(m, "local")) continue;
    if (flag(m, "admin") && !isOperator) continue;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return strUtf8(vorn::text::findMember(a, "name")) < strUtf8(vorn::text::findMember(b, "name"));
  });
  return out;
}

Json consoleParams(const QString& jsonText, const std::map<QString, QString>& fields) {
  Json params = Json::object();
  const QByteArray utf8 = jsonText.toUtf8();
  Json parsed = vorn::text::parseJSON(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))).value_or(Json(Json::value_t::discarded));
  if (parsed.is_object()) params = std::move(parsed);
  for (const auto& [name, value] : fields) params[name.toStdString()] = value.toStdString();
  return params;
}

bool consoleNeedsConfirm(const Json& method) {
  if (str(method, "http") == QLatin1String("DELETE")) return true;
  const QString name = str(method, "name");
  for (const char* word : {"delete", "purge", "retire"})
    if (name.contains(QLatin1String(word))) return true;
  return false;
}

QString consoleOutput(const Json& result) {
  const Json& shown = result.is_null() ? Json::object() : result;
  return QString::fromStdString(shown.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace vornvale
