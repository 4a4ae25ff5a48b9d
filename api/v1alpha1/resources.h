// The table of the API's resources: one row per kind with its plural
// resource name and the columns a table view prints for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/v1alpha1/meta.h"

namespace orvane::api::v1alpha1 {

struct PrinterColumn {
  std::string Name;
  std::string Type;  // "string", "boolean", "integer" or "date"
  std::string JSONPath;

  bool operator==(const PrinterColumn&) const = default;
};

struct Resource {
  std::string Kind;
  std::string Plural;
  // Kept for the control plane's own use; nothing in this repository reads
  // the number or the resource set.
  int Number = 0;
  std::string ResourceSet;
  // A zero value of the kind.
  std::shared_ptr<const RuntimeObject> Prototype;
  std::vector<PrinterColumn> PrinterColumns;
};

// The 46 rows, in order. Built on first use, complete with the columns the
// component kinds share.
const std::vector<Resource>& Resources();

}  // namespace orvane::api::v1alpha1
