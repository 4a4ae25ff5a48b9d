/*
 * Parses string flags straight into variables owned by the caller, which must outlive the parse
 * call. Flags are registered first; parsing then walks the arguments once and keeps what follows
 * the flags as positional. Values are stored as they are met, so a later error leaves earlier ones
 * changed.
 */
#include "cmd/orvane-node/flags.h"

#include "internal/base/quote.h"

#include <algorithm>

namespace orvane::nodecli {

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> out)
    : name_(std::move(name)), out_(std::move(out)) {}

void FlagSet::string(std::string name, std::string* value, std::string usage) {
  // The default is copied now, so help still shows it after parsing has overwritten the variable.
  flags_.push_back(Flag{std::move(name), std::move(usage), *value, value});
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  out_(message + "\n" + help());
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  positional_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument is not a flag and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-config=a=b" gives config the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(),
                           [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a registered flag named "h" or "help" wins.
      if (name == "help" || name == "h") {
        out_(help());
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-config -root" sets config to "-root".
      value = args[++i];
    }
    *it->value = value;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::help() const {
  // Sorts pointers, leaving the registered flags in their own order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    text += "  -" + f->name + " string\n    \t" + f->usage;
    if (!f->defaultValue.empty()) text += " (default " + base::Quote(f->defaultValue) + ")";
    text += "\n";
  }
  return text;
}

}  // namespace orvane::nodecli
