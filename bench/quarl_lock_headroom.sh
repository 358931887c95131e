#!/usr/bin/env bash
# quarl on a database with many more views than the server has lock slots.
#
#   bench/quarl_lock_headroom.sh [BUILD_DIR] [VIEWS]
#
# Starts a throwaway cluster (scripts/pg-scratch) with the smallest lock table
# the server allows (max_locks_per_transaction = 10, max_connections = 20),
# creates VIEWS (default 3000) views, each over its own table, and exports
# the database with quarl. Deparsing a view locks it and its table for the
# rest of the transaction, so an export that kept every such lock would run
# out of shared memory here; pg_dump --schema-only is run too for comparison
# (it locks every table and is expected to fail).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" != --inner ]; then
    build=$(cd "${1:-$here/../build}" && pwd)
    [ -x "$build/bin/quarl" ] || { echo "no quarl at $build/bin/quarl (build it first)" >&2; exit 1; }
    exec "$here/../scripts/pg-scratch" run --no-tls bash "$here/quarl_lock_headroom.sh" --inner "$build/bin/quarl" \
        "${2:-3000}"
fi

quarl=$2
views=$3
db=bench
psql_() { "$PGSCRATCH_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" \
    -U "$PGSCRATCH_SUPERUSER" "$@"; }

psql_ -d postgres -c "alter system set max_locks_per_transaction = 10" -c "alter system set max_connections = 20"
if [ "$(id -u)" = 0 ]; then as_server=(runuser -u postgres --); else as_server=(); fi
"${as_server[@]}" "$PGSCRATCH_BIN/pg_ctl" -D "$PGSCRATCH_ROOT/data" -w -t 60 restart >/dev/null
psql_ -d postgres -c "create database $db"
psql_ -d "$db" <<SQL
set client_min_messages = warning;
do \$\$
begin
    for i in 1..$views loop
        execute format('create table t%s (id bigint primary key, name text)', i);
        execute format('create view v%s as select id, upper(name) as name from t%s', i, i);
        if i % 20 = 0 then
            commit;
        end if;
    end loop;
end
\$\$;
SQL
echo "server: max_locks_per_transaction = $(psql_ -d "$db" -Atc 'show max_locks_per_transaction'), \
max_connections = $(psql_ -d "$db" -Atc 'show max_connections'); $views views over $views tables"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
if "$quarl" -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" -U "$PGSCRATCH_SUPERUSER" -d "$db" "$work/tree" \
    2>"$work/quarl.err"; then
    echo "quarl: exported $(find "$work/tree" -type f | wc -l) files"
    status=0
else
    echo "quarl: FAILED: $(cat "$work/quarl.err")"
    status=1
fi
if "$PGSCRATCH_BIN/pg_dump" --schema-only -h "$PGSCRATCH_SOCKET_DIR" -p "$PGSCRATCH_PORT" \
    -U "$PGSCRATCH_SUPERUSER" -d "$db" -f "$work/dump.sql" 2>"$work/dump.err"; then
    echo "pg_dump --schema-only: succeeded"
else
    echo "pg_dump --schema-only: failed: $(head -c 300 "$work/dump.err")"
fi
exit "$status"
