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
// where prefix names the caller's package ("systemdunit: "). Last the
// directory is flushed, which makes the rename survive a power loss. A
// failure there comes after the rename: the new file is in place and what
// readers see, which the error says,
//   PREFIX PATH " is in place, but syncing its directory failed: " cause
// and writing again is what makes it last.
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
// temporary file is left behind. Every directory is flushed, also after one
// of them fails; the first failure reads
//   PREFIX "the files are in place, but syncing the directory of " PATH
//   " failed: " cause
// (for one file, WriteFileAtomic's text).
Error WriteFilesAtomic(std::string_view prefix, const std::vector<AtomicWrite>& files);

// Removes the temporary files that a write killed before its renames left
// beside path: they may hold secrets, and nothing else would ever remove
// them. A file that a live writer holds (its lock) stays, so that writers
// of the same path may run at the same time; so does a name that cannot be
// opened or removed.
void RemoveAtomicLeftovers(const std::string& path);

}  // namespace orvane::base
