// The service layer's one way to read the package catalogue: a loader that the catalogue
// installs when the program starts. Until one is installed the catalogue reads as empty, so
// only the core units are listed and controlled.
//
//   qv::services::SetPackageCatalogLoader([] { return qv::services::GetPackages(); });
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "models/package.h"

namespace qv::services {

// PackageCatalogLoader returns the current catalogue (states included) or the reason it could
// not be read. It may be called from any thread.
using PackageCatalogLoader =
    std::function<std::expected<std::vector<models::Package>, std::string>()>;

// SetPackageCatalogLoader installs `loader` for every later read; an empty function removes
// it. Thread-safe; a read already running finishes with the loader it started with.
void SetPackageCatalogLoader(PackageCatalogLoader loader);

// LoadPackageCatalog reads the catalogue through the installed loader: its list or its error,
// or an empty list when no loader is installed. An exception from the loader becomes an error.
[[nodiscard]] std::expected<std::vector<models::Package>, std::string> LoadPackageCatalog();

}  // namespace qv::services
