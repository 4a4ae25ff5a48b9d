// Orvane's plugin SDK for OpenBao auth methods: the one header a plugin
// includes.
//
// A plugin is a program whose main is
//
//   int main(int argc, char** argv) {
//     return orvane::plugin::Serve(argc, argv, factory);
//   }
//
// Serve speaks OpenBao's backend plugin protocol (version 5, one process for
// every mount, gRPC over a unix socket with mutual TLS). For each mount the
// host asks for, it calls the factory once:
//
//   Result<std::shared_ptr<Backend>> factory(const Context&, const BackendConfig&);
//
// A Backend (subclass it to keep per-mount state such as a lock) holds:
//   help                  the backend's help text (root path-help)
//   paths                 ordered PathSpecs; the first whose pattern matches
//                         the request path wins. Patterns are RE2 and are
//                         anchored with ^ and $ where missing; named groups
//                         (?P<name>...) become fields and override body data.
//   unauthenticatedPaths  sign-in paths callable without a token
//   renew                 the renewal callback: gets the stored Auth in
//                         Request::auth and answers Response::signIn with it
//                         (echo the whole Auth; adjust TTLs)
//   initialize, cleanup, invalidateKey, periodic   optional hooks
//
// A PathSpec has a pattern, FieldSchemas (name -> kind, description,
// default, required mark), a map Operation -> Handler, an optional
// ExistenceCheck (deciding Create vs Update for writes), a synopsis and a
// description for path-help. Both are written with designated initialisers
// ({.pattern = "login$", .operations = ..., .synopsis = "..."}), each group
// of paths beside its handlers.
//
//   Handler: Result<Response>(const Context&, const Request&, const FieldData&)
//
// Bind(this, &MyBackend::method) makes a handler or an existence check of a
// member function. RoleStore<Record> (role_store.h) keeps the roles under
// "role/" and builds the role paths around a plugin's write and read.
//
// Before a handler runs, every provided field is converted to its kind;
// a failure answers "Field validation failed: ..." without calling it.
// FieldData::has tells presence; get/getString/getInt/getBool/getDuration/
// getStrings return converted values or defaults. Undeclared parameters add
// the warning "Endpoint ignored these unrecognized parameters: [...]".
//
// Request::storage is the mount's Storage (get, put, remove, list by prefix);
// records are stored as their JSON record tables write them (GetRecord in
// stored_record.h reads one back). Backend::system() is its SystemView.
//
// What a handler returns (data is a base::json::Value object):
//   Response::withData(object)         200 with data
//   Response::list(keys)           a list answer; 404 when there are none
//   Response::nothing()            404 for read/list, 204 for writes
//   Response::errorResponse(msg)   400 {"errors":[msg]}
//   Response::refusal(msg)         403 {"errors":[msg]}
//   Response::invalidRequest(msg)  400, with the invalid-request kind
//   Response::signIn(auth)         an OpenBao token from an Auth
//   an Error                       500 with its message; CodedError(status,
//                                  msg) for another status; the sentinels
//                                  ErrPermissionDenied, ErrInvalidRequest,
//                                  ErrUnsupportedOperation, ErrUnsupportedPath
//
// TokenParams (tokenutil.h) provides the ten standard token_* fields: add
// them with TokenParams::addFields, read them with parseAndMerge, apply them
// to a sign-in with applyTo and show them with addReadData.
//
// No protobuf or gRPC type appears in this API.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/role_store.h"
#include "internal/plugin/serve.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/tokenutil.h"
#include "internal/plugin/types.h"
