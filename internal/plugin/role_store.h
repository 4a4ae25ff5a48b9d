// A mount's roles, one record under "role/" + name each, and the role
// paths around the plugin's own write and read handlers: listing the names,
// deleting and the existence check do not depend on what a role holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/record_locks.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/stored_record.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

// Record is stored as its JSON record table has it.
template <base::json::Record Record>
class RoleStore {
 public:
  // locks are the mount's record locks: a role's is held across every
  // read-modify-write of its record, and its delete.
  explicit RoleStore(RecordLocks& locks) : locks_(locks) {}

  // The lock of the role named name (workers only: it waits).
  base::Result<RecordLocks::Held> lock(const base::Context& ctx, const std::string& name) const {
    return locks_.lock(ctx, kPrefix + name);
  }

  // The role named name; none when absent. Storage is not asked about a
  // name no role path could have written: "." and ".." segments are no
  // keys there.
  base::Result<std::optional<Record>> get(const base::Context& ctx, Storage& storage, const std::string& name) const {
    if (!IsGenericName(name)) return std::optional<Record>();
    return GetRecord<Record>(ctx, storage, kPrefix + name, base::json::DecodeAs<Record>);
  }
  base::Error put(const base::Context& ctx, Storage& storage, const std::string& name, const Record& role) const {
    return storage.put(ctx, kPrefix + name, base::json::Encode(role));
  }

  // The role paths: "role/" lists the names, "role/<name>" is one role
  // with fields (which must hold "name"). write serves create and update and
  // holds the role's lock across its storage calls; read waits on storage only and
  // runs where the request arrives; delete and the existence check are the
  // store's own.
  std::vector<PathSpec> paths(FieldSchemas fields, Handler write, Handler read, std::string synopsis) const {
    return {
        {.pattern = "role/?$",
         .operations = {{Operation::List, [this](const base::Context& c, const Request& r,
                                                 const FieldData&) { return list(c, r); }}},
         .synopsis = "Lists the roles.",
         .storageOnly = {Operation::List}},
        {.pattern = std::string("role/(?P<name>") + kGenericNamePattern + ")",
         .fields = std::move(fields),
         .operations = {{Operation::Create, write},
                        {Operation::Update, std::move(write)},
                        {Operation::Read, std::move(read)},
                        {Operation::Delete, [this](const base::Context& c, const Request& r,
                                                   const FieldData& d) { return remove(c, r, d); }}},
         .existenceCheck = [this](const base::Context& c, const Request& r, const FieldData& d) -> base::Result<bool> {
           auto stored = get(c, *r.storage, d.getString("name"));
           if (!stored.ok()) return stored.error();
           return stored->has_value();
         },
         .synopsis = std::move(synopsis),
         .storageOnly = {Operation::Read}},
    };
  }

 private:
  static constexpr char kPrefix[] = "role/";

  base::Result<Response> list(const base::Context& ctx, const Request& req) const {
    auto names = req.storage->list(ctx, kPrefix);
    if (!names.ok()) return names.error();
    return Response::list(std::move(*names));
  }
  base::Result<Response> remove(const base::Context& ctx, const Request& req, const FieldData& d) const {
    auto held = lock(ctx, d.getString("name"));
    if (!held.ok()) return held.error();
    if (base::Error err = req.storage->remove(ctx, kPrefix + d.getString("name"))) return err;
    return Response::nothing();
  }

  RecordLocks& locks_;
};

}  // namespace orvane::plugin
