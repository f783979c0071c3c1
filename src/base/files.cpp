// File-system steps.
#include "base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qv::base {

// A trailing slash only is cut: "a/b/" gives "a/b", and "a/b" gives "a".
std::string Dirname(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return "mkdir " + dir + ": not a directory";
  }
  std::string parent = Dirname(dir);
  // Parents are made first, and the recursion ends at ".", "/" or an existing directory.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST passes because another process may create the directory after the stat above.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return "mkdir " + dir + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace qv::base
