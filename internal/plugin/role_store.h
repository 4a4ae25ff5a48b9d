// A mount's roles, one record under "role/" + name each, and the role
// paths around the plugin's own write and read handlers: listing the names,
// deleting and the existence check do not depend on what a role holds.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/record_locks.h"
#include "internal/plugin/record_store.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

// Record is stored as its JSON record table has it. A role's lock is held
// across every read-modify-write of its record, and its delete.
template <base::json::Record Record>
class RoleStore : public RecordStore<Record> {
 public:
  explicit RoleStore(RecordLocks& locks) : RecordStore<Record>("role/", locks, RecordNames::Generic) {}

  // The role paths: "role/" lists the names, "role/<name>" is one role
  // with fields (which must hold "name"). write serves create and update and
  // holds the role's lock across its storage calls; read waits on storage only and
  // runs where the request arrives; delete and the existence check are the
  // store's own.
  std::vector<PathSpec> paths(FieldSchemas fields, Handler write, Handler read, std::string synopsis) const {
    return {
        {.pattern = "role/?$",
         .operations = {{Operation::List, [this](const base::Context& c, const Request& r,
                                                 const FieldData&) { return listRoles(c, r); }}},
         .synopsis = "Lists the roles.",
         .storageOnly = {Operation::List}},
        {.pattern = std::string("role/(?P<name>") + kGenericNamePattern + ")",
         .fields = std::move(fields),
         .operations = {{Operation::Create, write},
                        {Operation::Update, std::move(write)},
                        {Operation::Read, std::move(read)},
                        {Operation::Delete, [this](const base::Context& c, const Request& r,
                                                   const FieldData& d) { return deleteRole(c, r, d); }}},
         .existenceCheck = [this](const base::Context& c, const Request& r, const FieldData& d) -> base::Result<bool> {
           auto stored = this->get(c, *r.storage, d.getString("name"));
           if (!stored.ok()) return stored.error();
           return stored->has_value();
         },
         .synopsis = std::move(synopsis),
         .storageOnly = {Operation::Read}},
    };
  }

 private:
  base::Result<Response> listRoles(const base::Context& ctx, const Request& req) const {
    auto names = this->list(ctx, *req.storage);
    if (!names.ok()) return names.error();
    return Response::list(std::move(*names));
  }
  base::Result<Response> deleteRole(const base::Context& ctx, const Request& req, const FieldData& d) const {
    auto held = this->lock(ctx, d.getString("name"));
    if (!held.ok()) return held.error();
    if (base::Error err = this->remove(ctx, *req.storage, d.getString("name"))) return err;
    return Response::nothing();
  }
};

}  // namespace orvane::plugin
