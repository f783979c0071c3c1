// Small file-system steps shared by the stores that keep files of their own (the database's
// directory, backups, uploads).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qv::base {

// Dirname is the directory part of `path`: "." without a "/", "/" for a file at the root.
std::string Dirname(const std::string& path);

// MkdirAll creates `dir` and any missing parents with `mode` (as the umask allows); an
// existing directory is fine, and existing parents keep their modes. On failure returns the
// reason ("mkdir DIR: not a directory", "mkdir DIR: <strerror>").
std::optional<std::string> MkdirAll(const std::string& dir, mode_t mode);

}  // namespace qv::base
