// Unit files of the Linux service manager as plain records: rendered to the
// unit-file text format, laid out in a unit directory and installed
// atomically into the live file system or under another root (a disk image
// being prepared). Nothing here talks to the service manager.
//
// Names, keys and values are neither validated nor escaped: the records are
// trusted to hold text that the service manager accepts, without line feeds.
// Lists keep their order; nothing is sorted or de-duplicated.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::systemdunit {

// One directive line, Key=Value, written unchanged.
struct KeyValue {
  std::string Key;
  std::string Value;
};

// [Name] followed by its entries; a key may repeat (ExecStartPre).
struct Section {
  std::string Name;  // without brackets: "Unit", "Service", "Install"
  std::vector<KeyValue> Entries;
};

// A file in the unit's NAME.d directory that adds to the unit.
struct DropIn {
  std::string Name;  // "10-orvane-node.conf"
  std::vector<Section> Sections;

  std::string Render() const;
};

struct Unit {
  std::string Name;  // with its suffix: "orvane-k3s-agent.service"
  std::vector<Section> Sections;
  std::vector<DropIn> DropIns;

  // The unit's own sections only; drop-ins are files of their own.
  std::string Render() const;
};

struct File {
  std::string Path;     // absolute, or relative to the install root
  std::string Content;  // the rendered text
  mode_t Mode = 0;      // 0 means 0644
};

// The unit-file text of sections: "[Name]" and "Key=Value" lines, one empty
// line between sections, none before the first or after the last.
std::string renderSections(const std::vector<Section>& sections);

// One file per unit at dir/NAME, each followed by its drop-ins at
// dir/NAME.d/DROPIN, all with mode 0644.
std::vector<File> Files(std::string_view dir, const std::vector<Unit>& units);

// Where a file's path lands: the cleaned absolute path without a root, or
// the path inside root. A path that would leave the root fails.
base::Result<std::string> target(std::string_view root, std::string_view path);

// Writes every file in order (missing directories made with 0755), each
// replaced in one step. Stops at the first failure; files before it stay
// installed, the failing one keeps its old content, no temporary file stays.
// root may be empty (the live file system).
base::Error Install(std::string_view root, const std::vector<File>& files);

}  // namespace orvane::systemdunit
