// JSON reading with Go's encoding/json rules, and Go's
// JSON string escapes for writing. Cut like Go's package: json_value.h (the
// tree), json_scan.h (the parser), json_decode.h (the untyped view and record
// binding), json_encode.h (writing), json_fold.h (key folding); this header
// brings them all.
//
// Usage. A record says which member goes to which field in a bind function;
// DecodeObject applies Go's rules (exact key preferred, else case-insensitive;
// members in document order, the last one addressing a field wins; unknown
// members ignored; null leaves text, integers and booleans unchanged and
// makes optional records, lists and maps absent; a later duplicate object
// merges into the earlier record; a wrong kind fails, decoding goes on and
// the first such error is returned; integers take only in-range integer
// literals; a null document counts as {}):
//
//   struct MeshdPin { std::string download_base; std::map<std::string, std::string> sha256; };
//   struct Config { std::string claim_doc_path; int64_t link_wait_attempts = 0;
//                   std::optional<MeshdPin> meshd; };
//
//   void BindMeshdPin(json::Fields& f, MeshdPin& p) {
//     f.Add("downloadBase", &p.download_base);
//     f.Add("sha256", &p.sha256);
//   }
//   void BindConfig(json::Fields& f, Config& c) {
//     f.Add("claimDocPath", &c.claim_doc_path);
//     f.Add("linkWaitAttempts", &c.link_wait_attempts);
//     f.Add("meshd", &c.meshd, BindMeshdPin);
//   }
//
//   Config cfg;
//   Error err = json::Decode(text, cfg, BindConfig);    // Parse + DecodeObject
//
// Parse alone gives the document as a Value tree in document order
// (duplicate members kept, numbers as their literal text), which is also the
// untyped view: Find() a member (the last one wins, as in Go's maps),
// NumberToDouble() for Go's float64, DecodeUntypedObject() for Go's
// map[string]interface{}.
//
// Field types that Fields::Add accepts: std::string, bool, integers,
// double, SysTime (RFC 3339 text), Value (the raw member),
// std::vector<T> and std::map<std::string, T> of those (optionally in
// std::optional to tell absent from empty), and records with their own bind
// function: R, std::optional<R>, std::vector<R>, std::map<std::string, R>.
// Fields::Custom takes any member through a function (Go's UnmarshalJSON: an
// error it returns stops the decoding and is the result).
//
// Nothing here throws; every input either decodes or gives an Error.
#pragma once

#include "internal/base/json_decode.h"
#include "internal/base/json_encode.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"
