// JSON with Go's encoding/json rules, cut like Go's package:
//   json_value.h   the tree (Value): members in document order, number
//                  literals kept
//   json_scan.h    the parser (Parse), Go's syntax and error texts
//   json_record.h  the record table: one declaration per record that drives
//                  both reading and writing (Decode, Encode)
//   json_decode.h  the untyped view (Go's interface{}) and the scalar kinds
//   json_encode.h  writing: Go's string escapes, numbers, times, Compact
//   json_fold.h    Go's case folding of keys
// This header brings them all. Nothing here throws; every input either
// decodes or gives an Error.
#pragma once

#include "internal/base/json_decode.h"
#include "internal/base/json_encode.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_record.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"
