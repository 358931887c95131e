#!/usr/bin/env bash
# The cost of normalising a hand-written repository through the server (kelm
# builds it in a scratch database and exports that) against pg_dump -s, at
# 1k and 5k tables by default.
#
#   bench/scratch_build_vs_pg_dump.sh [BUILD_DIR] [TABLES...]
#
# Starts a throwaway cluster (scripts/pg-scratch); for each size builds the
# database of bench/quarl_vs_pg_dump.sh plus one view, exports it as the
# repository and writes that view's file by hand. Then times pg_dump -s,
# `kelm verify` on the exported repository (texts equal, no scratch build) and
# `kelm verify` on the hand-written one (one scratch build), and prints one
# line per size; the scratch build costs the difference of the two verifies.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/generated_schema.sh
. "$here/generated_schema.sh"

if [ "${1:-}" != --inner ]; then
    build=$(cd "${1:-$here/../build}" && pwd)
    [ -x "$build/bin/kelm" ] || { echo "no kelm at $build/bin/kelm (build it first)" >&2; exit 1; }
    shift || true
    sizes=("$@")
    [ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000)
    exec "$here/../scripts/pg-scratch" run --no-tls bash "$here/scratch_build_vs_pg_dump.sh" --inner "$build" \
        "${sizes[@]}"
fi

build=$2
shift 2
export PATH="$build/bin:$PATH"
psql_() { "$PGSCRATCH_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" \
    -U "$PGSCRATCH_SUPERUSER" "$@"; }
conn=(-h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" -U "$PGSCRATCH_SUPERUSER")

# pg_dump locks every table in one transaction: give it room for them.
psql_ -d postgres -c "alter system set max_locks_per_transaction = 256"
if [ "$(id -u)" = 0 ]; then as_server=(runuser -u postgres --); else as_server=(); fi
"${as_server[@]}" "$PGSCRATCH_BIN/pg_ctl" -D "$PGSCRATCH_ROOT/data" -w -t 60 restart >/dev/null
elapsed() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }'; }
time_of() {
    local s
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    elapsed "$s"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tables in "$@"; do
db=bench_$tables
psql_ -d postgres -c "create database $db"
echo "generating $tables tables with indexes, foreign keys, views and functions..."
start=$(date +%s.%N)
generated_schema_sql "$tables" | psql_ -d "$db"
echo "generated in $(elapsed "$start") s"
psql_ -d "$db" -c "create view s0.hand as select id, c1 from s0.t10 where c1 > 100"

rm -rf "$work/schema" && mkdir "$work/schema"
quarl "${conn[@]}" -d "$db" --filter-extension-schemas "$work/schema" >/dev/null
tovn -d "$work/schema" >/dev/null
rm -rf "$work/hand" && cp -r "$work/schema" "$work/hand"
printf 'create view s0.hand as\n  select id, c1 from s0.t10 where c1 > 100;\n' > "$work/hand/s0/views/hand.sql"

dt=$(time_of "$PGSCRATCH_BIN/pg_dump" --schema-only "${conn[@]}" -d "$db" -f "$work/dump.sql")
et=$(time_of kelm verify "$work/schema" "${conn[@]}" -d "$db")
ht=$(time_of kelm verify "$work/hand" "${conn[@]}" -d "$db")
printf '%6s tables: pg_dump -s %6.2f s   verify (exporter form) %6.2f s   verify (hand-written, scratch build) ' \
    "$tables" "$dt" "$et"
printf '%6.2f s   scratch build %6.2f s\n' "$ht" "$(awk -v h="$ht" -v e="$et" 'BEGIN { print h - e }')"
psql_ -d postgres -c "drop database $db"
done
