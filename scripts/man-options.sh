#!/usr/bin/env bash
# Prints the option names that a man page documents, one a line, as written
# in its OPTIONS section: every ".TP" paragraph whose tag line is ".B" with
# the option's names, short name first, separated by ", " (the value, if any,
# follows in \fI...\fR). For comparing the man page with --help.
#
#   scripts/man-options.sh [MANPAGE]     (default: docs/socks5-server.8)
set -euo pipefail
page=${1:-"$(dirname "$0")/../docs/socks5-server.8"}
awk '
  /^\.SH / { in_options = ($0 ~ /^\.SH "?OPTIONS"?[[:space:]]*$/); next }
  !in_options { next }
  /^\.TP/ { tag = 1; next }
  tag && /^\.B / {
    line = substr($0, 4)
    gsub(/\\f[BIRP]/, "", line)   # font changes
    gsub(/\\-/, "-", line)        # escaped hyphens
    n = split(line, words, /[ ,]+/)
    for (i = 1; i <= n; i++) if (words[i] ~ /^--?[A-Za-z0-9]/) print words[i]
  }
  { tag = 0 }
' "$page"
