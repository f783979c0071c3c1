// PCI names through libpci, with libpci's fatal-error hook kept from ending the process.
#include "platform/pci_names.h"

extern "C" {
#include <pci/pci.h>
}

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>

namespace qv::platform {
namespace {

thread_local std::jmp_buf* tls_escape = nullptr;

void IgnoreMessage(char*, ...) {}

[[noreturn]] void EscapeFatal(char*, ...) {
  if (tls_escape != nullptr) std::longjmp(*tls_escape, 1);
  std::abort();  // not reached: lookups always run with an escape set
}

// GuardedLookup runs one pci_lookup_name with the escape set. No object with a destructor
// lives in this frame, so jumping back into it is safe.
const char* GuardedLookup(pci_access* a, char* buf, int size, int flags, int vendor, int device,
                          bool* fatal) {
  std::jmp_buf env;
  tls_escape = &env;
  if (setjmp(env) != 0) {
    tls_escape = nullptr;
    *fatal = true;
    return nullptr;
  }
  const char* r = pci_lookup_name(a, buf, size, flags, vendor, device);
  tls_escape = nullptr;
  return r;
}

}  // namespace

PciNames::PciNames(std::string ids_path) : ids_path_(std::move(ids_path)) {}

PciNames::~PciNames() {
  std::lock_guard lock(mu_);
  if (access_ != nullptr && !broken_) pci_cleanup(access_);
}

std::optional<std::string> PciNames::Lookup(int flags, int vendor, int device) {
  std::lock_guard lock(mu_);
  if (broken_) return std::nullopt;
  if (access_ == nullptr) {
    access_ = pci_alloc();
    if (access_ == nullptr) {
      broken_ = true;
      return std::nullopt;
    }
    access_->error = EscapeFatal;
    access_->warning = IgnoreMessage;
    access_->debug = IgnoreMessage;
    if (!ids_path_.empty()) pci_set_name_list_path(access_, ids_path_.data(), 0);
  }
  char buf[512];
  bool fatal = false;
  const char* name =
      GuardedLookup(access_, buf, sizeof buf, flags | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB,
                    vendor, device, &fatal);
  if (fatal) {
    broken_ = true;
    access_ = nullptr;
    return std::nullopt;
  }
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> PciNames::VendorName(uint16_t vendor) {
  return Lookup(PCI_LOOKUP_VENDOR, vendor, 0);
}

std::optional<std::string> PciNames::ProductName(uint16_t vendor, uint16_t device) {
  return Lookup(PCI_LOOKUP_DEVICE, vendor, device);
}

PciNames& ProcessPciNames() {
  // Never destroyed: threads that outlive main may still look names up.
  static PciNames* names = new PciNames();
  return *names;
}

}  // namespace qv::platform
