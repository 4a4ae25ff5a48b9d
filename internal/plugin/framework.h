// Orvane's plugin SDK for OpenBao auth methods: the one header a backend
// includes, and the overview of its API (internal/plugin/README.md has an
// example and the development host).
//
// Two libraries: the framework (orvane_plugin: this header and everything
// it includes, no gRPC) and the serving layer (orvane_plugin_server:
// server/, the protocol). A backend and its tests link the framework only;
// the program's main alone includes internal/plugin/server/serve.h and
// links the serving layer:
//
//   int main(int argc, char** argv) {
//     return orvane::plugin::Serve(argc, argv, factory);
//   }
//
// Serve speaks OpenBao's backend plugin protocol (version 5, one process for
// every mount, gRPC over a unix socket with mutual TLS). For each mount the
// host asks for, it calls the factory once, then hands the mount's setup
// (system view, logger) to the backend it made:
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
// ExistenceCheck (deciding Create vs Update for writes), the storageOnly
// operations, a synopsis and a description for path-help. Both are written
// with designated initialisers ({.pattern = "login$", .operations = ...,
// .synopsis = "..."}), each group of paths beside its handlers.
//
//   Handler: Result<Response>(const Context&, const Request&, const FieldData&)
//
// Bind(this, &MyBackend::method) makes a handler or an existence check of a
// member function. RoleStore<Record> (role_store.h) keeps the roles under
// "role/" and builds the role paths around a plugin's write and read.
// RecordLocks (record_locks.h) has one lock per stored record for
// read-modify-writes.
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
// Threads. The handlers of one mount are called concurrently, several
// requests at once, and the mounts of the process side by side: a backend
// guards its own read-modify-writes (RecordLocks). An operation a path lists
// in storageOnly runs on the one thread that serves every request, on a
// fiber that steps aside while its storage calls are out; it must not block
// that thread (no outbound call, no sleep, no waiting for a lock, no mutex
// held across a storage call) and answers ErrMustBlock, before changing
// anything, when with Request::mayBlock false it finds it must; it then runs
// again from the start on a worker. Every other handler, existence check
// and hook runs on a worker and may block. A handler's context ends when
// the host ends the call, and its storage calls with it.
//
// Tests (testing.h): testing::MemoryStorage answers as a mount's storage
// does and testing::call sends a request as the host does, without one.
//
// No protobuf or gRPC type appears in this API.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/role_store.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/tokenutil.h"
#include "internal/plugin/types.h"
