// Reading /proc and /sys files, whose sizes are not known in advance, and listing their
// directories. "No data" is never an error here: a file that cannot be read gives nullopt.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// kMaxHostFileBytes bounds what ReadHostFile keeps of one file.
inline constexpr size_t kMaxHostFileBytes = 8u << 20;

// ReadHostFile reads the whole file at `path`. nullopt when it cannot be opened or a read
// fails. A file longer than `max_bytes` is cut after its last complete line within the
// limit, so the caller never sees half a line.
std::optional<std::string> ReadHostFile(const std::string& path,
                                        size_t max_bytes = kMaxHostFileBytes);

// ForEachHostFileLine reads `path` in blocks and calls `fn` with each line (without its
// newline), so that a file of any size is parsed in bounded memory. The last line is passed
// even without a trailing newline. Returns false when the file cannot be opened; a read error
// part-way stops the walk and also returns false.
bool ForEachHostFileLine(const std::string& path, const std::function<void(std::string_view)>& fn);

// ListHostDir returns the entry names of directory `path` (without "." and ".."), in no
// particular order. nullopt when the directory cannot be opened.
std::optional<std::vector<std::string>> ListHostDir(const std::string& path);

}  // namespace qv::platform
