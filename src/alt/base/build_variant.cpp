// The alternative build's identity.
#include "base/build_variant.h"

namespace qv::base {

std::string_view BuildVariant() { return "quorvelane-alt"; }
std::string_view Version() { return QV_VERSION; }

}  // namespace qv::base
