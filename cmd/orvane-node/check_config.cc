#include "cmd/orvane-node/check_config.h"

#include <algorithm>
#include <tuple>

#include <unistd.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/nodeagent/files.h"

namespace orvane::nodecli {

namespace {

template <class Record>
std::vector<std::string_view> keysOf() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... field) { (keys.push_back(field.key), ...); }, Record::JsonFields());
  return keys;
}

// Edit distance on the folded keys, so that a change of case costs nothing.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Members of one object against one record's keys. A key within a third
// of its length of a known one (at most 3 edits) names that one.
void collect(const base::json::Value& object, const std::vector<std::string_view>& known,
             const std::string& prefix, std::vector<UnknownKey>& out) {
  for (const base::json::Member& m : object.members()) {
    if (m.key.starts_with("//")) continue;
    const std::string folded = base::json::FoldKey(m.key);
    bool taken = std::any_of(known.begin(), known.end(),
                             [&](std::string_view k) { return base::json::FoldedEquals(folded, k); });
    if (taken) continue;
    UnknownKey u{prefix + m.key, ""};
    size_t best = std::min<size_t>(3, (m.key.size() + 2) / 3) + 1;
    for (std::string_view k : known) {
      size_t d = distance(folded, base::json::FoldKey(k));
      if (d < best) {
        best = d;
        u.closest = prefix + std::string(k);
      }
    }
    out.push_back(std::move(u));
  }
}

}  // namespace

std::vector<UnknownKey> UnknownKeys(std::string_view text) {
  std::vector<UnknownKey> out;
  auto doc = base::json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return out;
  collect(*doc, keysOf<nodeagent::Config>(), "", out);
  // The pin's members, under the last "meshd" member the decoder took.
  const base::json::Value* pin = nullptr;
  for (const base::json::Member& m : doc->members()) {
    if (base::json::FoldedEquals(base::json::FoldKey(m.key), "meshd")) pin = &m.value;
  }
  if (pin != nullptr && pin->is_object()) collect(*pin, keysOf<nodeagent::MeshdPin>(), "meshd.", out);
  return out;
}

base::Error CheckConfig(const base::Context&, nodeagent::Config cfg, const base::Logger& log) {
  // The file has just loaded from this path; read it again for its keys.
  auto text = base::fs::ReadFile(cfg.ConfigPath);
  if (!text.ok()) return base::Error::Wrap("nodeagent: reading " + cfg.ConfigPath + ": ", text.error());
  const std::vector<UnknownKey> unknown = UnknownKeys(*text);
  for (const UnknownKey& u : unknown) {
    if (u.closest.empty()) {
      log.warn("no field takes this key; the configuration ignores it", {{"key", u.key}});
    } else {
      log.warn("no field takes this key; the configuration ignores it", {{"key", u.key}, {"closest", u.closest}});
    }
  }
  // The programs the units start by these paths; a missing one fails only
  // at boot, so say it here. (The mesh daemon comes at boot from
  // install-meshd, and join waits for the guest login helper.)
  const std::pair<const char*, const std::string*> programs[] = {
      {"nodeBinaryPath", &cfg.NodeBinaryPath}, {"k3sPath", &cfg.K3sPath}, {"dumbpipePath", &cfg.DumbpipePath}};
  for (const auto& [key, path] : programs) {
    if (nodeagent::executable(*path)) continue;
    if (std::string_view(key) == "nodeBinaryPath") {
      char self[4096];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      log.warn("the units run a program that is not installed; set nodeBinaryPath to this program",
               {{"key", key}, {"path", *path}, {"this", n > 0 ? std::string(self, static_cast<size_t>(n)) : ""}});
    } else {
      log.warn("the units run a program that is not installed", {{"key", key}, {"path", *path}});
    }
  }
  log.info("the configuration loads", {{"config", cfg.ConfigPath}, {"unknownKeys", unknown.size()}});
  return base::Error();
}

}  // namespace orvane::nodecli
