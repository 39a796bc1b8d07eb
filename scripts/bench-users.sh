#!/usr/bin/env bash
# The cost of per-user rules on CONNECT and UDP: the load generator's bulk
# and UDP figures through the server three ways, one run each:
#   plain    no users file
#   users    a users file, the clients log in, no rate (accounts only)
#   rate     the same user with rate = RATE in its [user.NAME] section
# The rate run moves less (--bulk-bytes sized to the rate) and should show
# the rate itself as its MiB/s. Extra arguments go to every run (e.g.
# --quick).
#
#   scripts/bench-users.sh [RATE] [loadgen options...]     (RATE default 64M)
set -euo pipefail
cd "$(dirname "$0")/.."
rate=${1:-64M}
[[ $# -gt 0 ]] && shift

cmake --preset release >/dev/null
cmake --build build/release -j2 --target socks5-server socks5-loadgen

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'bench:bench-pw\n' > "$dir/users"
chmod 600 "$dir/users"
printf '[user.bench]\nmax-sessions = 0\n' > "$dir/plain.conf"
printf '[user.bench]\nrate = "%s"\n' "$rate" > "$dir/rate.conf"

loadgen=(build/release/bench/socks5-loadgen --server build/release/socks5-server --bulk --udp)
login=(--server-arg --users --server-arg "$dir/users" --auth bench:bench-pw)

echo "### plain: no users file"
"${loadgen[@]}" "$@"
echo "### users: a users file and a login, no rate"
"${loadgen[@]}" "${login[@]}" --server-arg --config --server-arg "$dir/plain.conf" "$@"
echo "### rate: rate = \"$rate\" for the user"
"${loadgen[@]}" "${login[@]}" --server-arg --config --server-arg "$dir/rate.conf" --bulk-bytes "$rate" "$@"
