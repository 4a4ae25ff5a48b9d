/*
 * Turns a storage error and a note into one error that has the storage error as cause.
 */
#include "cmd/atproto-auth-plugin/storage_failure.h"

#include <memory>

namespace orvane::atproto {

base::Error storageFailureAfter(const base::Error& storage, std::string note) {
  return base::Error::WithDetail(storage.message(), std::make_shared<AfterEffect>(std::move(note)), storage);
}

}  // namespace orvane::atproto
