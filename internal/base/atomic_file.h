// Replacing a file in one step: readers see either the old content or the
// whole new content, never a part of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvane::base {

// Writes data to a new hidden temporary file beside path (".NAME.tmp-N",
// created exclusively, owner-only at first, and locked with flock until it
// is renamed, so that RemoveAtomicLeftovers can tell it from a leftover),
// sets its permission bits to exactly mode, flushes it to stable storage and
// renames it onto path. The directory must exist. On failure the temporary
// file is removed, path is left as it was, and the error reads
//   PREFIX "creating a temporary file beside " PATH ": " cause
//   PREFIX "writing " PATH ": " cause          (also "setting the mode of",
//                                               "syncing", "closing")
//   PREFIX "renaming " PATH " into place: " cause
//   PREFIX "syncing the directory of " PATH ": " cause
// where prefix names the caller's package ("systemdunit: "). The last one
// comes after the rename: the new file is in place, but a power loss might
// still undo that, so the caller should write again.
Error WriteFileAtomic(std::string_view prefix, const std::string& path, std::string_view data,
                      mode_t mode);

// One file of WriteFilesAtomic; data must outlive the call.
struct AtomicWrite {
  std::string path;
  std::string_view data;
  mode_t mode;
};

// WriteFileAtomic for several files, with the same guarantee for each and
// the same errors. Every temporary file is written first and all are
// flushed together, so that the device works on them at once instead of one
// round trip per file; only then are they renamed onto their paths, in the
// order given. A failure before the renames leaves every path as it was; a
// failed rename leaves the files before it in place. Either way no
// temporary file is left behind.
Error WriteFilesAtomic(std::string_view prefix, const std::vector<AtomicWrite>& files);

// Removes the temporary files that a write killed before its renames left
// beside path: they may hold secrets, and nothing else would ever remove
// them. A file that a live writer holds (its lock) stays, so that writers
// of the same path may run at the same time; so does a name that cannot be
// opened or removed.
void RemoveAtomicLeftovers(const std::string& path);

}  // namespace orvane::base
