#!/usr/bin/env bash
# 10,000 WebSocket clients at once on a server of its own (bench/ws_hub_scale.py). The file limit
# is raised here, for this shell, the clients and the server it starts, never in the server.
#
#   bench/ws_hub_scale.sh [CLIENTS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536
exec /usr/bin/python3 bench/ws_hub_scale.py "$@"
