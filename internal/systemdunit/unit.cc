/*
 * Turns unit records into text, then into a flat list of files, and writes that list to disk.
 * Files renders each unit and its drop-ins through renderSections; Install passes each path
 * through target, which confines it to the root if there is one, before it creates directories and
 * writes. Only Install touches the file system.
 */
#include "internal/systemdunit/unit.h"

#include "internal/base/atomic_file.h"
#include "internal/base/fs.h"
#include "internal/base/path.h"

namespace orvane::systemdunit {

using base::Error;
namespace path = base::path;

std::string renderSections(const std::vector<Section>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    // The separator goes before each section but the first, so {Unit: A=1} and {Service: B=2} give
    // "[Unit]\nA=1\n\n[Service]\nB=2\n".
    if (i > 0) out.push_back('\n');
    out.append("[").append(sections[i].Name).append("]\n");
    for (const KeyValue& kv : sections[i].Entries) {
      out.append(kv.Key).append("=").append(kv.Value).push_back('\n');
    }
  }
  return out;
}

std::string DropIn::Render() const { return renderSections(Sections); }

std::string Unit::Render() const { return renderSections(Sections); }

std::vector<File> Files(std::string_view dir, const std::vector<Unit>& units) {
  std::vector<File> files;
  for (const Unit& unit : units) {
    files.push_back({path::Join({dir, unit.Name}), unit.Render(), 0644});
    const std::string dropInDir = unit.Name + ".d";
    for (const DropIn& dropIn : unit.DropIns) {
      files.push_back({path::Join({dir, dropInDir, dropIn.Name}), dropIn.Render(), 0644});
    }
  }
  return files;
}

base::Result<std::string> target(std::string_view root, std::string_view p) {
  // The checks below look only at the front of the path, so inner ".." steps must be folded first:
  // "a/../../x" becomes "../x" and is refused.
  std::string cleaned = path::Clean(p);
  if (root.empty()) {
    if (!path::IsAbs(cleaned)) {
      return Error::New("systemdunit: " + std::string(p) + " is not an absolute path");
    }
    return cleaned;
  }
  std::string_view rel = cleaned;
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel == "." || rel == ".." || rel.starts_with("../")) {
    return Error::New("systemdunit: " + std::string(p) + " escapes root " + std::string(root));
  }
  return path::Join({root, rel});
}

Error Install(std::string_view root, const std::vector<File>& files) {
  // Each path is checked only when its turn comes, so a bad third path is reported after two files
  // are already written.
  for (const File& file : files) {
    base::Result<std::string> dest = target(root, file.Path);
    if (!dest.ok()) return dest.error();
    if (Error e = base::fs::MkdirAll(path::Dir(*dest), 0755)) {
      return Error::Wrap("systemdunit: creating the directory of " + *dest + ": ", e);
    }
    const mode_t mode = file.Mode == 0 ? 0644 : file.Mode;
    if (Error e = base::WriteFileAtomic("systemdunit: ", *dest, file.Content, mode)) return e;
  }
  return Error();
}

}  // namespace orvane::systemdunit
