#!/usr/bin/env bash
# Fails when a folder includes a folder above it: lower layers never include higher ones.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [foundation]="foundation"
  [runtime]="foundation runtime"
  [net]="foundation runtime net"
  [db]="foundation runtime db"
  [plugin]="foundation runtime net db plugin"
  [gnss]="foundation runtime net db plugin gnss"
  [rtcm]="foundation runtime net db plugin gnss rtcm"
  [rinex]="foundation runtime net db plugin gnss rtcm rinex"
  [ntrip]="foundation runtime net db plugin gnss rtcm rinex ntrip"
  [analysis]="foundation runtime net db plugin gnss rtcm rinex ntrip analysis"
  [gateway]="foundation runtime net db plugin gnss rtcm rinex ntrip gateway"
  [channels]="foundation runtime net db plugin gnss rtcm rinex ntrip channels"
)
bad=0
for folder in "${!allowed[@]}"; do
  [ -d "src/$folder" ] || continue
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    inc=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$hit")
    if ! grep -qw "$inc" <<<"${allowed[$folder]}"; then
      echo "layer breach: $hit" >&2
      bad=1
    fi
  done < <(grep -rHnE '^#include "[a-z]+/' "src/$folder" || true)
done
exit "$bad"
