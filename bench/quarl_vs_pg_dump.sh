#!/usr/bin/env bash
# quarl against pg_dump --schema-only on one generated database, side by side.
#
#   bench/quarl_vs_pg_dump.sh [BUILD_DIR] [TABLES] [ROUNDS]
#
# Starts a throwaway cluster (scripts/pg-scratch), builds TABLES tables (default
# 10000) spread over ten schemas, each with a primary key, a secondary index,
# a foreign key to its predecessor and a comment, plus one view and one
# function per four tables; then times ROUNDS (default 3) alternating runs of
# both programs and prints every time, the medians and their ratio.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/generated_schema.sh
. "$here/generated_schema.sh"

if [ "${1:-}" != --inner ]; then
    build=$(cd "${1:-$here/../build}" && pwd)
    [ -x "$build/bin/quarl" ] || { echo "no quarl at $build/bin/quarl (build it first)" >&2; exit 1; }
    exec "$here/../scripts/pg-scratch" run --no-tls bash "$here/quarl_vs_pg_dump.sh" --inner "$build/bin/quarl" \
        "${2:-10000}" "${3:-3}"
fi

quarl=$2
tables=$3
rounds=$4
db=bench
psql_() { "$PGSCRATCH_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" \
    -U "$PGSCRATCH_SUPERUSER" "$@"; }

# pg_dump locks every table in one transaction: give it room for them.
psql_ -d postgres -c "alter system set max_locks_per_transaction = 256"
if [ "$(id -u)" = 0 ]; then as_server=(runuser -u postgres --); else as_server=(); fi
"${as_server[@]}" "$PGSCRATCH_BIN/pg_ctl" -D "$PGSCRATCH_ROOT/data" -w -t 60 restart >/dev/null
psql_ -d postgres -c "create database $db"
elapsed() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }'; }
echo "generating $tables tables with indexes, foreign keys, views and functions..."
start=$(date +%s.%N)
generated_schema_sql "$tables" | psql_ -d "$db"
echo "generated in $(elapsed "$start") s"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
time_of() {
    local s
    s=$(date +%s.%N)
    "$@" >/dev/null
    elapsed "$s"
}
quarl_times=()
dump_times=()
for r in $(seq 1 "$rounds"); do
    rm -rf "$work/tree" && mkdir "$work/tree"
    qt=$(time_of "$quarl" -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" -U "$PGSCRATCH_SUPERUSER" -d "$db" "$work/tree")
    dt=$(time_of "$PGSCRATCH_BIN/pg_dump" --schema-only -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" \
        -U "$PGSCRATCH_SUPERUSER" -d "$db" -f "$work/dump.sql")
    printf 'round %s: quarl %6.2f s   pg_dump --schema-only %6.2f s\n' "$r" "$qt" "$dt"
    quarl_times+=("$qt")
    dump_times+=("$dt")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
qm=$(median "${quarl_times[@]}")
dm=$(median "${dump_times[@]}")
files=$(find "$work/tree" -type f | wc -l)
printf 'files written by quarl: %s; pg_dump output: %s bytes\n' "$files" "$(stat -c %s "$work/dump.sql")"
printf 'median: quarl %.2f s, pg_dump %.2f s, ratio %.2f\n' "$qm" "$dm" "$(awk -v q="$qm" -v d="$dm" 'BEGIN { print q / d }')"
