/*
 * Keeps values by mount and key in nested maps behind one mutex and, when a path is set, mirrors
 * them to a JSON file as base64 text. Open reads that file once, and get and list then answer from
 * memory. put and remove change the maps and rewrite the whole file through persistLocked under
 * the same lock, so two writers cannot mix their output.
 */
#include "tools/plugin-host/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/plugin/storage.h"

namespace orvane::pluginhost {

using base::Error;
using base::Result;
namespace json = base::json;

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  auto store = std::make_unique<Store>();
  store->path_ = path;
  if (path.empty()) return store;
  std::ifstream in(path);
  if (!in) return store;  // a new file
  std::stringstream text;
  text << in.rdbuf();
  Result<json::Value> doc = json::Parse(text.str());
  if (!doc.ok() || !doc->is_object()) return Error::New("storage file " + path + " is not JSON");
  for (const json::Member& mount : doc->members()) {
    for (const json::Member& entry : mount.value.members()) {
      // An entry that is not a string, or does not decode, is left out of memory.
      if (!entry.value.is_string()) continue;
      auto raw = base::DecodeBase64RawStd(entry.value.text());
      if (raw.ok()) store->data_[mount.key][entry.key] = *raw;
    }
  }
  return store;
}

// A missing mount or key is an empty optional, not an Error, so callers can tell absence from a
// rejected key.
Result<std::optional<std::string>> Store::get(const std::string& mount, const std::string& key) {
  if (Error err = plugin::CheckStorageKey(key)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto m = data_.find(mount);
  if (m == data_.end()) return std::optional<std::string>();
  auto it = m->second.find(key);
  if (it == m->second.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// The map changes before the file does: when the file write fails, the caller gets an Error but
// get already returns the new value.
Error Store::put(const std::string& mount, const std::string& key, const std::string& value) {
  if (Error err = plugin::CheckStorageKey(key)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  data_[mount][key] = value;
  return persistLocked();
}

Error Store::remove(const std::string& mount, const std::string& key) {
  if (Error err = plugin::CheckStorageKey(key)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto m = data_.find(mount);
  // Removing something absent succeeds and leaves the file untouched.
  if (m == data_.end() || m->second.erase(key) == 0) return Error();
  return persistLocked();
}

Result<std::vector<std::string>> Store::list(const std::string& mount, const std::string& prefix) {
  if (Error err = plugin::CheckStorageKey(prefix)) return err;
  std::lock_guard<std::mutex> lock(mu_);
  auto m = data_.find(mount);
  if (m == data_.end()) return std::vector<std::string>();
  return plugin::ListChildren(m->second, prefix);
}

// The caller must hold mu_. This does not lock it itself, because std::mutex cannot be taken twice
// by one thread.
Error Store::persistLocked() {
  if (path_.empty()) return Error();
  // Mounts and keys come out of the maps sorted.
  json::Value doc = json::Value::Object();
  for (const auto& [mount, entries] : data_) {
    json::Value m = json::Value::Object();
    for (const auto& [key, value] : entries) m.Append(key, json::Value::String(base::Base64RawStd(value)));
    doc.Append(mount, std::move(m));
  }
  std::string text = json::Indent(json::Compact(doc), "  ") + "\n";
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old file in one step.
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("open " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so off advances by what was taken and the loop sends
    // the rest. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Error::New("write " + tmp + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Error::New("sync " + tmp + ": " + std::strerror(errno));
  // Comes after the sync, so the final name is not moved onto contents that have yet to be
  // flushed.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Error::New("rename " + tmp + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace orvane::pluginhost
