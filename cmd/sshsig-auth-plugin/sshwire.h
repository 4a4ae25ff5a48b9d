// A small, bounds-checked reader of SSH wire data: big-endian uint32/uint64
// and length-prefixed strings. Error texts are those of the usual SSH
// unmarshalling ("ssh: short read", "ssh: unmarshal error for field F of
// type T", "ssh: parse error in message type 0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::sshsig {

class WireReader {
 public:
  // record names the structure being read, for error texts.
  WireReader(std::string_view data, std::string_view record) : rest_(data), record_(record) {}

  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }
  // Takes everything that is left.
  std::string_view takeRest();

  // Each returns false and sets error() on failure; after a failure every
  // call fails.
  bool uint32(uint32_t* out);
  bool uint64(uint64_t* out);
  // A byte-string field: cut short gives "ssh: short read".
  bool bytes(std::string_view* out);
  // A text field: cut short gives "ssh: unmarshal error for field NAME of
  // type RECORD".
  bool text(std::string_view field, std::string_view* out);
  // An mpint (a byte string for our purposes).
  bool mpint(std::string_view* out) { return bytes(out); }

  const base::Error& error() const { return err_; }

 private:
  bool take(size_t n, std::string_view* out);
  std::string_view rest_;
  std::string_view record_;
  base::Error err_;
};

// "ssh: parse error in message type 0": no input at all, or bytes left after
// the last field.
base::Error parseError();
base::Error shortRead();

// The wire form of a string: length, then bytes.
void appendString(std::string& out, std::string_view s);

}  // namespace orvane::sshsig
