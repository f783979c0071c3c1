// Counting ESTABLISHED entries of the kernel's TCP socket tables.
#include "platform/tcp_connections.h"

#include "platform/host_file.h"
#include "platform/parse_fields.h"

namespace qv::platform {

bool IsEstablishedLine(std::string_view line) {
  // "  sl  local_address rem_address   st ...": the state is the fourth field.
  auto f = parse::Fields(line);
  return f.size() >= 4 && f[0].ends_with(':') && f[3] == "01";
}

int64_t CountEstablished(std::string_view text) {
  int64_t n = 0;
  parse::ForEachLine(text, [&](std::string_view line) {
    if (IsEstablishedLine(line)) ++n;
  });
  return n;
}

std::optional<int64_t> TcpConnectionsReader::CountEstablished() const {
  int64_t n = 0;
  auto count = [&](std::string_view line) {
    if (IsEstablishedLine(line)) ++n;
  };
  bool v4 = ForEachHostFileLine(roots_.Proc("net/tcp"), count);
  bool v6 = ForEachHostFileLine(roots_.Proc("net/tcp6"), count);
  if (!v4 && !v6) return std::nullopt;
  return n;
}

}  // namespace qv::platform
