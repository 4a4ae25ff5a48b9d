#include "internal/plugin/storage.h"

namespace orvane::plugin {

base::Result<std::optional<Json>> Storage::getJson(const base::Context& ctx,
                                                   const std::string& key) {
  auto raw = get(ctx, key);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<Json>();
  Json value = Json::parse(**raw, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return base::Error::New("failed to decode the stored JSON of " + key);
  }
  return std::optional<Json>(std::move(value));
}

base::Error Storage::putJson(const base::Context& ctx, const std::string& key, const Json& value) {
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  return put(ctx, key, text);
}

}  // namespace orvane::plugin
