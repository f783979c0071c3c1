// PEM file reading and checking with OpenSSL.
#include "cluster/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::cluster {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every way out, the early error returns
// included.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads straight from the string's bytes without copying them, so the string must outlive
// the BIO and stay unchanged while it is read.
std::unique_ptr<BIO, BioFree> MemBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// An empty file is not an error here: it gives an empty string, which the PEM checks of the
// callers then refuse.
std::expected<std::string, std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("read " + path + ": " + std::strerror(errno));
  return out.str();
}

std::expected<KeyPair, std::string> LoadKeyPair(const std::string& cert_path,
                                                const std::string& key_path) {
  auto cert = ReadFileText(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFileText(key_path);
  if (!key) return std::unexpected(key.error());
  auto cert_bio = MemBio(*cert);
  std::unique_ptr<X509, X509Free> x509(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in this thread's OpenSSL error queue; they are dropped so that a
  // later TLS call on the same thread does not report them as its own.
  ERR_clear_error();
  if (!x509) return std::unexpected("no PEM certificate in " + cert_path);
  auto key_bio = MemBio(*key);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pkey) return std::unexpected("no PEM private key in " + key_path);
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("private key does not match public key");
  }
  // The BIOs still point into both strings, so the texts are moved out only after the last parse.
  return KeyPair{.cert_pem = std::move(*cert), .key_pem = std::move(*key)};
}

std::expected<std::string, CAFileError> LoadCAFile(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return std::unexpected(CAFileError{.unreadable = true, .message = text.error()});
  auto bio = MemBio(*text);
  int count = 0;
  // Running out of certificates also shows as a failed read, so a file with two certificates
  // counts 2 and stops at the third try. The count only has to be above zero; the whole text is
  // returned, not the parsed certificates.
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    ++count;
  }
  ERR_clear_error();
  if (count == 0) {
    return std::unexpected(
        CAFileError{.unreadable = false, .message = "failed to parse CA certificate"});
  }
  return std::move(*text);
}

}  // namespace qv::cluster
