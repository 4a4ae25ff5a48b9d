// Contexts cancelled by a signal, so that a command can stop cleanly on
// SIGINT or SIGTERM instead of dying half-way.
#pragma once

#include <initializer_list>

#include "internal/base/context.h"

namespace orvane::base {

// A child of parent that is cancelled by the first of `signals` to arrive.
// The handlers stay installed for the rest of the process: later signals of
// the set are taken and ignored rather than ending the process. No signal
// is blocked, so child processes inherit a clean mask. The owner's cancel
// (or its end) cancels the context and stops watching for it.
ScopedContext SignalContext(const Context& parent, std::initializer_list<int> signals);

}  // namespace orvane::base
