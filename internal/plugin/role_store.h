// A mount's roles, one record under "role/" + name each, and the parts of
// the role paths that do not depend on what a role holds: reading and
// writing a record, listing the names, deleting and the existence check.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/stored_record.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

template <class Record>
class RoleStore {
 public:
  using Decode = base::Result<Record> (*)(std::string_view);
  using Encode = std::string (*)(const Record&);

  // The pattern of the path of one role; its name is the field "name".
  static std::string NamePattern() { return std::string("role/(?P<name>") + kGenericNamePattern + ")"; }

  // lock is the mount's, held across every read-modify-write of a record;
  // deletes take it too.
  RoleStore(std::mutex& lock, Decode decode, Encode encode) : lock_(lock), decode_(decode), encode_(encode) {}

  // The role named name; none when absent. Storage is not asked about a
  // name no role path could have written: "." and ".." segments are no
  // keys there.
  base::Result<std::optional<Record>> get(const base::Context& ctx, Storage& storage, const std::string& name) const {
    if (!IsGenericName(name)) return std::optional<Record>();
    return GetRecord<Record>(ctx, storage, kPrefix + name, decode_);
  }
  base::Error put(const base::Context& ctx, Storage& storage, const std::string& name, const Record& role) const {
    return storage.put(ctx, kPrefix + name, encode_(role));
  }

  // The path that lists the roles; it waits on storage only.
  PathSpec listPath() const {
    return {.pattern = "role/?$",
            .operations = {{Operation::List, [this](const base::Context& c, const Request& r, const FieldData&) {
                              return list(c, r);
                            }}},
            .synopsis = "Lists the roles.",
            .storageOnly = {Operation::List}};
  }
  // The delete handler and the existence check of the path of one role.
  Handler remover() const {
    return [this](const base::Context& c, const Request& r, const FieldData& d) { return remove(c, r, d); };
  }
  ExistenceCheck existence() const {
    return [this](const base::Context& c, const Request& r, const FieldData& d) -> base::Result<bool> {
      auto stored = get(c, *r.storage, d.getString("name"));
      if (!stored.ok()) return stored.error();
      return stored->has_value();
    };
  }

 private:
  static constexpr char kPrefix[] = "role/";

  base::Result<Response> list(const base::Context& ctx, const Request& req) const {
    auto names = req.storage->list(ctx, kPrefix);
    if (!names.ok()) return names.error();
    return Response::List(std::move(*names));
  }
  base::Result<Response> remove(const base::Context& ctx, const Request& req, const FieldData& d) const {
    std::lock_guard<std::mutex> held(lock_);
    if (base::Error err = req.storage->remove(ctx, kPrefix + d.getString("name"))) return err;
    return Response::Nothing();
  }

  std::mutex& lock_;
  Decode decode_;
  Encode encode_;
};

}  // namespace orvane::plugin
