/*
 * Stores roles and decides whom they admit. A write merges the given fields into the stored role,
 * bringing list entries into the form that the admission check later compares exactly; a read
 * returns the lists with the token parameters. Because the check does no normalising of its own,
 * the form written by the list parsers is what makes a sign-in match.
 */
#include "cmd/atproto-auth-plugin/role.h"

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/constants.h"
#include "cmd/atproto-auth-plugin/identity.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using plugin::FieldKind;
using plugin::Request;
using plugin::Response;

namespace json = base::json;

namespace {

constexpr char kWildcard[] = "*";

// Compares whole strings, so an entry matches only in the form it was stored in. An empty list
// admits nobody.
bool admits(const std::vector<std::string>& list, const std::string& who) {
  for (const std::string& entry : list) {
    if (entry == kWildcard || entry == who) return true;
  }
  return false;
}

// A bound_dids value: each entry trimmed, "*" or a DID as written. Returns
// the message of the first bad entry.
std::string takeDIDs(const std::vector<std::string>& in, std::vector<std::string>* out) {
  out->clear();
  for (const std::string& raw : in) {
    std::string entry = base::TrimSpace(raw);
    // Nothing is skipped here, so an empty entry has to pass the pattern too, whereas takeHandles
    // drops it. On a bad entry the output holds the entries before it; roleWrite then returns
    // without storing.
    if (entry != kWildcard && !fullMatch(didPattern(), entry)) {
      return "bound_dids entry " + base::Quote(entry) + " is not a DID";
    }
    out->push_back(std::move(entry));
  }
  return "";
}

// A bound_handles value: entries trimmed and lower-cased, empty ones
// dropped, the rest "*" or a normalised handle.
std::string takeHandles(const std::vector<std::string>& in, std::vector<std::string>* out) {
  out->clear();
  for (const std::string& raw : in) {
    // Trimming and lower-casing come first, so " Alice.Example " reaches normalizeHandle as
    // "alice.example".
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == kWildcard) {
      out->push_back(std::move(entry));
      continue;
    }
    auto handle = normalizeHandle(entry);
    if (!handle.ok()) return "bound_handles entry: " + handle.error().message();
    out->push_back(std::move(*handle));
  }
  return "";
}

}  // namespace

std::string encodeRole(const RoleEntry& r) { return json::Encode(r); }

Result<RoleEntry> decodeRole(std::string_view text) { return json::DecodeAs<RoleEntry>(text); }

Error allows(const RoleEntry& role, const std::string& did, const std::string& handle) {
  // The DID list decides first, for both kinds of sign-in.
  if (admits(role.BoundDIDs, did)) return Error();
  // The test for an empty handle matters with "*": without it a sign-in by DID would match the
  // wildcard of the handle list.
  if (!handle.empty() && admits(role.BoundHandles, handle)) return Error();
  // A role without DIDs can still admit the person by handle, so a sign-in by DID gets the hint
  // below; in the other cases the DID is named as refused.
  if (!role.BoundDIDs.empty() || !handle.empty()) return Error::New("the role does not admit " + did);
  return Error::New("the role admits handles only; sign in with a handle");
}

// --- the role paths -----------------------------------------------------------

std::vector<plugin::PathSpec> Backend::rolePaths() {
  plugin::FieldSchemas fields = {
      {"name", {.description = "Name of the role.", .required = true}},
      {"bound_dids",
       {.kind = FieldKind::CommaStringSlice,
        .description = "DIDs that may log in with this role; * admits every DID."}},
      {"bound_handles",
       {.kind = FieldKind::CommaStringSlice,
        .description = "Handles that may log in with this role, by a handle login; * admits every handle."}},
  };
  // Adds the token parameters to the role's own fields; roleWrite merges them through
  // parseAndMerge, and roleRead returns them through addReadData.
  plugin::TokenParams::addFields(fields);
  return roles.paths(std::move(fields), plugin::Bind(this, &Backend::roleWrite), plugin::Bind(this, &Backend::roleRead),
                     "Manages a role: who may log in with it and the token parameters of the login.");
}

Result<Response> Backend::roleWrite(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string name = d.getString("name");
  // Held from the read to the put, so that two writes of the same role cannot each start from the
  // old record and lose the other's change.
  auto held = roles.lock(ctx, name);
  if (!held.ok()) return held.error();

  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  // Create and update share this path: a new name starts from an empty role, an existing one from
  // a copy of its record. An early return below therefore leaves storage as it was.
  RoleEntry role = stored->value_or(RoleEntry{});

  // A field left out of the request keeps its stored list, while a field that is given replaces
  // the whole list, even with an empty one.
  if (d.has("bound_dids")) {
    std::string bad = takeDIDs(d.getStrings("bound_dids"), &role.BoundDIDs);
    if (!bad.empty()) return Response::errorResponse(bad);
  }
  if (d.has("bound_handles")) {
    std::string bad = takeHandles(d.getStrings("bound_handles"), &role.BoundHandles);
    if (!bad.empty()) return Response::errorResponse(bad);
  }
  // Checked on the merged role, not on the request: clearing bound_dids is accepted while
  // bound_handles still has an entry, and refused when it has none.
  if (role.BoundDIDs.empty() && role.BoundHandles.empty()) {
    return Response::errorResponse("bound_dids or bound_handles is required (use * to admit everyone)");
  }
  if (Error err = role.token.parseAndMerge(d)) return Response::invalidRequest(err.message());

  if (Error err = roles.put(ctx, *req.storage, name, role)) return err;
  return Response::nothing();
}

Result<Response> Backend::roleRead(const Context& ctx, const Request& req, const FieldData& d) {
  auto stored = roles.get(ctx, *req.storage, d.getString("name"));
  if (!stored.ok()) return stored.error();
  if (!*stored) return Response::nothing();
  const RoleEntry& role = **stored;
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? json::Value() : json::Value::Strings(v); };
  json::Value data = json::Value::Object({{"bound_dids", list(role.BoundDIDs)}, {"bound_handles", list(role.BoundHandles)}});
  role.token.addReadData(data);
  return Response::withData(std::move(data));
}

}  // namespace orvane::atproto
