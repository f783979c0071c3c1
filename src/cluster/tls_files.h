// Reading the cluster's PEM files for mutual TLS: a certificate with its private key, and the
// CA file whose certificates are the only trusted roots.
//
//   auto pair = LoadKeyPair(cert_path, key_path);   // both PEM, the key matching the cert
//   auto roots = LoadCAFile(ca_path);               // the file's text, once it holds a cert
#pragma once

#include <expected>
#include <string>

namespace qv::cluster {

// KeyPair is a PEM certificate (chain) and its PEM private key, as read from their files.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// LoadKeyPair reads both files and checks that the first certificate parses, the key parses
// and the two belong together. The error names the failing file and why; it never holds the
// key's text.
[[nodiscard]] std::expected<KeyPair, std::string> LoadKeyPair(const std::string& cert_path,
                                                              const std::string& key_path);

// CAFileError tells a CA file that could not be read from one without a certificate.
struct CAFileError {
  bool unreadable = false;  // true: `message` says why the file could not be read
  std::string message;
};

// LoadCAFile reads the CA file and returns its text when at least one PEM certificate in it
// parses; otherwise an error (unreadable, or no certificate).
[[nodiscard]] std::expected<std::string, CAFileError> LoadCAFile(const std::string& path);

// ReadFileText reads a whole file, or gives "open PATH: REASON".
[[nodiscard]] std::expected<std::string, std::string> ReadFileText(const std::string& path);

}  // namespace qv::cluster
