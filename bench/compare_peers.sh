#!/usr/bin/env bash
# kelm against pg_dump --schema-only and two schema-diff tools, side by side.
#
#   bench/compare_peers.sh [BUILD_DIR] [SIZES] [ROUNDS]
#
# For each size in SIZES (default "1000 5000 20000" tables) a throwaway
# cluster (scripts/pg-scratch) gets a generated database: ten schemas, each
# table with a primary key, 3-8 mixed-type columns, an index, a foreign key
# and a comment, plus one view and one function per four tables and five
# enums. A copy of it takes a 1% change (new columns, new and dropped indexes,
# changed views and functions); quarl's export of the copy is the changed
# repository. Then ROUNDS (default 3) interleaved rounds time, on the same
# machine and in the same run:
#   pg_dump -s                       the reference read of the catalog
#   kelm verify                      unchanged repository (export form)
#   kelm verify, hand-formatted      the same repository laid out otherwise, with a header comment
#   kelm plan                        changed repository
#   kelm apply                       changed repository, on a fresh copy
#   migra                            base database against changed copy
#   apgdiff                          two pg_dump -s outputs (dumps included)
#   kelm verify, pgformatter backend only at sizes up to 1000 tables; the
#                                    unchanged repository run through pg_format
# and prints medians, ratios and peak RSS (/usr/bin/time): one row per size
# and command, then a summary by size in the shape of the targets.
#
# kelm writes each export as one file per object into TMPDIR. When /tmp is
# not a memory filesystem (on Debian it is one by default), creating those
# files can cost more than the export itself (about 0.5 ms a file on some
# virtual disks), so TMPDIR points into /dev/shm for the run and one more row
# at the smallest size shows `kelm verify` with TMPDIR on disk.
#
# A peer that fails (migra runs out of memory on large databases) or takes
# longer than PEER_LIMIT seconds (default 600) is reported as such and not
# run again at that size.
#
# The peers are installed for the run only, when missing: apgdiff from the
# Debian archive (needs root), migra from npm (@pgkit/migra, into a temporary
# directory). A peer that cannot be installed is left out of the table.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" != --inner ]; then
    # The sizes are one argument: `build 1000 5000 3` would be 5000 rounds.
    if [ $# -gt 3 ] || ! [[ "${3:-3}" =~ ^[1-9][0-9]?$ ]]; then
        echo "usage: $0 [BUILD_DIR] [\"SIZE...\"] [ROUNDS (1-99)]" >&2
        exit 2
    fi
    build=$(cd "${1:-$here/../build}" && pwd)
    for p in kelm quarl tovn; do
        [ -x "$build/bin/$p" ] || { echo "no $p at $build/bin/$p (build it first)" >&2; exit 1; }
    done
    [ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
    peers=$(mktemp -d)
    trap 'rm -rf "$peers"' EXIT
    if ! command -v apgdiff >/dev/null && [ "$(id -u)" = 0 ]; then
        apt-get install -y -qq --no-install-recommends apgdiff >/dev/null 2>&1 || true
    fi
    if command -v npm >/dev/null; then
        npm install --silent --prefix "$peers" @pgkit/migra >/dev/null 2>&1 || true
    fi
    "$here/../scripts/pg-scratch" run --no-tls bash "$here/compare_peers.sh" --inner "$build" "$peers" \
        "${2:-1000 5000 20000}" "${3:-3}"
    exit
fi

build=$2
peers=$3
sizes=$4
rounds=$5
export PATH="$build/bin:$PATH"
export PGHOST=$PGSCRATCH_SOCKET_DIR PGPORT=$PGSCRATCH_PORT PGUSER=$PGSCRATCH_SUPERUSER
psql_() { "$PGSCRATCH_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
migra=$(ls "$peers"/node_modules/.bin/migra 2>/dev/null || true)
apgdiff=$(command -v apgdiff || true)

# pg_dump locks every table in one transaction: give it room at 20k tables.
psql_ -d postgres -c "alter system set max_locks_per_transaction = 1024"
if [ "$(id -u)" = 0 ]; then as_server=(runuser -u postgres --); else as_server=(); fi
"${as_server[@]}" "$PGSCRATCH_BIN/pg_ctl" -D "$PGSCRATCH_ROOT/data" -w -t 60 restart >/dev/null

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

generate() {  # database, tables
    psql_ -d postgres -c "create database $1"
    psql_ -d "$1" <<SQL
set client_min_messages = warning;
do \$\$
declare
    n integer := $2;
    s text;
    t text;
    extra text;
begin
    for i in 0..9 loop
        execute format('create schema s%s', i);
    end loop;
    for i in 1..5 loop
        execute format('create type s0.e%s as enum (%L, %L, %L)', i, 'a', 'b', 'c');
    end loop;
    for i in 1..n loop
        s := 's' || (i % 10);
        t := format('%I.t%s', s, i);
        extra := '';
        for j in 1..(i % 6) loop
            extra := extra || format(', c%s %s', j, (array['integer', 'text', 'boolean', 'date', 'jsonb', 'uuid'])[j]);
        end loop;
        execute format('create table %s (id bigint primary key, parent_id bigint, name text not null default %L%s)',
                       t, 'item ' || i, extra);
        execute format('create index t%s_name_idx on %s (name)', i, t);
        execute format('comment on table %s is %L', t, 'table number ' || i);
        if i > 1 then
            execute format('alter table %s add constraint t%s_parent_fkey foreign key (parent_id) '
                           'references %I.t%s (id)', t, i, 's' || ((i - 1) % 10), i - 1);
        end if;
        if i % 4 = 0 then
            execute format('create view %I.v%s as select id, upper(name) as name from %s', s, i, t);
            execute format('create function %I.f%s(p bigint) returns text language sql stable '
                           'as %L', s, i, format('select name from %s where id = p', t));
        end if;
        if i % 500 = 0 then
            commit;
        end if;
    end loop;
end
\$\$;
analyze;
SQL
}

change() {  # database, tables: about 1% of the objects changed
    psql_ -d "$1" <<SQL
set client_min_messages = warning;
do \$\$
declare
    s text;
begin
    for i in 1..$2 loop
        s := 's' || (i % 10);
        if i % 100 = 1 then
            execute format('alter table %I.t%s add column added integer', s, i);
        end if;
        if i % 100 = 2 then
            execute format('create index t%s_created_idx on %I.t%s (parent_id, name)', i, s, i);
        end if;
        if i % 100 = 3 then
            execute format('drop index %I.t%s_name_idx', s, i);
        end if;
        if i % 400 = 4 then
            execute format('create or replace view %I.v%s as select id, lower(name) as name from %I.t%s', s, i, s, i);
            execute format('create or replace function %I.f%s(p bigint) returns text language sql stable as %L',
                           s, i, format('select upper(name) from %I.t%s where id = p', s, i));
        end if;
    end loop;
end
\$\$;
SQL
}

disk_tmp=${TMPDIR:-/tmp}
if [ "$(stat -f -c %T "$disk_tmp")" != tmpfs ] && [ -d /dev/shm ]; then
    export TMPDIR=$(mktemp -d -p /dev/shm kelm-bench.XXXXXX)
    trap 'rm -rf "$work" "$TMPDIR"' EXIT
    tmp_note="TMPDIR on tmpfs ($TMPDIR; $disk_tmp is $(stat -f -c %T "$disk_tmp"))"
else
    tmp_note="TMPDIR $disk_tmp ($(stat -f -c %T "$disk_tmp"))"
fi
peer_limit=${PEER_LIMIT:-600}

declare -A samples rss failed
# Runs a command once, records its time and peak RSS under a label; a
# failing command fails the benchmark (the numbers of a failed run mean nothing).
measure() {
    local label=$1
    shift
    if ! /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err"; then
        echo "$label failed:" >&2
        cat "$work/err" "$work/out" | head -20 >&2
        exit 1
    fi
    read -r secs kib <"$work/time"
    samples[$label]="${samples[$label]:-} $secs"
    if [ "$kib" -gt "${rss[$label]:-0}" ]; then rss[$label]=$kib; fi
}
# As measure, for a peer: a failure or a run past the limit is recorded, not
# fatal, and the peer is not run again at this size.
measure_peer() {
    local label=$1
    shift
    [ -z "${failed[$label]:-}" ] || return 0
    local status=0
    /usr/bin/time -f '%e %M' -o "$work/time" timeout "$peer_limit" "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" = 124 ]; then
        failed[$label]="did not finish in ${peer_limit} s"
    elif [ "$status" != 0 ]; then
        failed[$label]="failed: $(grep -m1 -i -E 'memory|error' "$work/err" | cut -c1-80)"
        [ "${failed[$label]}" != "failed: " ] || failed[$label]="failed (exit status $status)"
    else
        read -r secs kib <"$work/time"
        samples[$label]="${samples[$label]:-} $secs"
        if [ "$kib" -gt "${rss[$label]:-0}" ]; then rss[$label]=$kib; fi
    fi
}
median() { printf '%s\n' $1 | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
strip_restrict() { grep -v '^\\\(un\)\?restrict ' "$1" >"$2"; }

printf '| size | label | median s | peak RSS MiB | vs pg_dump -s |\n|---|---|---|---|---|\n' >"$work/table"
printf '| size | verify / pg_dump -s | plan vs migra | plan / apgdiff (+2 dumps) | apply / pg_dump -s | hand-formatted / verify | pgformatter / tovn | kelm peak RSS MiB |\n' >"$work/summary"
printf '|---|---|---|---|---|---|---|---|\n' >>"$work/summary"
smallest=$(printf '%s\n' $sizes | sort -n | head -1)
med() { [ -n "${samples[$1]:-}" ] && median "${samples[$1]}"; }
for n in $sizes; do
    samples=() rss=() failed=()
    base=b$n changed=c$n
    generate "$base" "$n" >/dev/null
    psql_ -d postgres -c "create database $changed template $base"
    change "$changed" "$n"
    rm -rf "$work/repo" "$work/changed" "$work/hand" "$work/pgf"
    mkdir "$work/repo" "$work/changed"
    quarl -d "$base" "$work/repo"
    quarl -d "$changed" "$work/changed"
    kelm apply --adopt "$work/repo" -d "$base" >/dev/null
    cp -r "$work/repo" "$work/hand"
    # Hand-formatted: another layout (blanks for tabs) and a header comment in
    # every file. (pg_format itself cannot serve: it splits `$function$`
    # quotes in function bodies.)
    find "$work/hand" -name '*.sql' -exec sed -i -e 's/\t/    /g' -e '1i -- maintained by hand' {} +
    # kelm.toml lives beside the schema tree, not in it. The repository is in
    # pg_format's form, as its users keep it (function bodies it breaks too).
    mkdir "$work/pgf"
    cp -r "$work/repo" "$work/pgf/schema"
    if [ "$n" -le 1000 ]; then
        find "$work/pgf/schema" -name '*.sql' -print0 | xargs -0 -n 64 -P "$(nproc)" pg_format -i
    fi
    printf '[format]\nformatter = "pgformatter"\n' >"$work/pgf/kelm.toml"
    for r in $(seq 1 "$rounds"); do
        measure "pg_dump -s" "$PGSCRATCH_BIN/pg_dump" --schema-only -d "$base" -f "$work/base.sql"
        measure "kelm verify" kelm verify "$work/repo" -d "$base"
        measure "kelm verify, hand-formatted" kelm verify "$work/hand" -d "$base"
        measure "kelm plan (1% change)" kelm plan "$work/changed" -d "$base"
        psql_ -d postgres -c "drop database if exists a$n" -c "create database a$n template $base"
        measure "kelm apply (1% change)" kelm apply "$work/changed" -d "a$n"
        if [ -n "$migra" ]; then
            measure_peer "migra" "$migra" run --unsafe true "postgresql:///$base?host=$PGHOST&port=$PGPORT&user=$PGUSER" \
                "postgresql:///$changed?host=$PGHOST&port=$PGPORT&user=$PGUSER"
        fi
        if [ -n "$apgdiff" ]; then
            measure_peer "apgdiff (+2 dumps)" bash -c "$(declare -f strip_restrict); set -e
                $PGSCRATCH_BIN/pg_dump --schema-only -d $base -f $work/a.sql
                $PGSCRATCH_BIN/pg_dump --schema-only -d $changed -f $work/b.sql
                strip_restrict $work/a.sql $work/a2.sql; strip_restrict $work/b.sql $work/b2.sql
                $apgdiff $work/a2.sql $work/b2.sql"
        fi
        if [ "$n" -le 1000 ]; then
            measure "kelm verify, pgformatter backend" kelm verify "$work/pgf/schema" -d "$base"
        fi
        if [ "$n" = "$smallest" ] && [ "$disk_tmp" != "$TMPDIR" ]; then
            measure "kelm verify, TMPDIR on disk" env TMPDIR="$disk_tmp" kelm verify "$work/repo" -d "$base"
        fi
    done
    dump=$(median "${samples[pg_dump -s]}")
    for label in "pg_dump -s" "kelm verify" "kelm verify, hand-formatted" "kelm verify, pgformatter backend" \
        "kelm verify, TMPDIR on disk" "kelm plan (1% change)" "kelm apply (1% change)" "migra" "apgdiff (+2 dumps)"; do
        if [ -n "${failed[$label]:-}" ]; then
            printf '| %s | %s | %s | | |\n' "$n" "$label" "${failed[$label]}" >>"$work/table"
            continue
        fi
        [ -n "${samples[$label]:-}" ] || continue
        m=$(median "${samples[$label]}")
        printf '| %s | %s | %.2f | %.0f | %s× |\n' "$n" "$label" "$m" "$(awk -v k="${rss[$label]}" 'BEGIN { print k / 1024 }')" \
            "$(ratio "$m" "$dump")" >>"$work/table"
    done
    verify=$(med "kelm verify") plan=$(med "kelm plan (1% change)") apply=$(med "kelm apply (1% change)")
    if [ -n "${failed[migra]:-}" ]; then
        vs_migra="${plan} s vs migra ${failed[migra]}"
    elif [ -n "$(med migra)" ]; then
        vs_migra="${plan} s vs $(med migra) s ($(ratio "$(med migra)" "$plan")× faster)"
    else
        vs_migra="—"
    fi
    if [ -n "$(med "apgdiff (+2 dumps)")" ]; then vs_apgdiff="$(ratio "$plan" "$(med "apgdiff (+2 dumps)")")×"; else vs_apgdiff="—"; fi
    hand="$(ratio "$(med "kelm verify, hand-formatted")" "$verify")×"
    if [ -n "$(med "kelm verify, pgformatter backend")" ]; then pgf="$(ratio "$(med "kelm verify, pgformatter backend")" "$verify")×"; else pgf="—"; fi
    peak=0
    for label in "kelm verify" "kelm verify, hand-formatted" "kelm plan (1% change)" "kelm apply (1% change)"; do
        if [ "${rss[$label]:-0}" -gt "$peak" ]; then peak=${rss[$label]}; fi
    done
    printf '| %s | %s× | %s | %s | %s× | %s | %s | %.0f |\n' "$n" "$(ratio "$verify" "$dump")" "$vs_migra" "$vs_apgdiff" \
        "$(ratio "$apply" "$dump")" "$hand" "$pgf" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" >>"$work/summary"
    psql_ -d postgres -c "drop database $base" -c "drop database $changed" -c "drop database if exists a$n"
done
echo "$(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $rounds rounds, medians; $tmp_note"
echo
cat "$work/summary"
echo
cat "$work/table"
