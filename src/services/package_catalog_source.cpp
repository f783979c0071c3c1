// The installed package catalogue loader, swapped whole under a lock and called outside it.
#include "services/package_catalog_source.h"

#include <exception>
#include <memory>
#include <mutex>

namespace qv::services {

namespace {

std::mutex g_mu;
std::shared_ptr<const PackageCatalogLoader> g_loader;  // guarded by g_mu

}  // namespace

void SetPackageCatalogLoader(PackageCatalogLoader loader) {
  std::shared_ptr<const PackageCatalogLoader> next;
  if (loader) next = std::make_shared<const PackageCatalogLoader>(std::move(loader));
  std::lock_guard<std::mutex> lock(g_mu);
  g_loader = std::move(next);
}

std::expected<std::vector<models::Package>, std::string> LoadPackageCatalog() {
  std::shared_ptr<const PackageCatalogLoader> loader;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loader = g_loader;
  }
  if (!loader) return std::vector<models::Package>{};
  try {
    return (*loader)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("package catalogue loader failed"));
  }
}

}  // namespace qv::services
