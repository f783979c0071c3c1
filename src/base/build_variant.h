// Which of the two programs built from this tree is running.
#pragma once

#include <string_view>

namespace qv::base {

// BuildVariant returns the program's name: "quorvelane" for the main build,
// "quorvelane-alt" for the alternative build. Defined once per program.
std::string_view BuildVariant();

// Version returns the version text compiled into the program ("dev" unless the
// build sets QV_VERSION).
std::string_view Version();

}  // namespace qv::base
