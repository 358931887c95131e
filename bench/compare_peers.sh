#!/usr/bin/env bash
# kelm against pg_dump --schema-only and two schema-diff tools, side by side,
# on repositories in the exporter's form and written by hand.
#
#   bench/compare_peers.sh [BUILD_DIR] [SIZES] [ROUNDS]
#   GENERATORS="plain rich" (the default), PEER_LIMIT=600 (seconds)
#
# For each generator in GENERATORS and each size in SIZES (default "1000 5000
# 20000" tables) a throwaway cluster (scripts/pg-scratch) gets a generated
# database:
#   plain  ten schemas, each table with a primary key, 3-8 mixed-type columns,
#          an index, a foreign key and a comment, plus one view and one
#          function per four tables and five enums; its 1% change adds
#          columns, adds and drops indexes and changes views and functions.
#   rich   five schemas with two enums each; identity, SERIAL and BIGSERIAL
#          keys; column and table checks; foreign keys across schemas; views
#          and views over views; SQL and PL/pgSQL functions, some of them
#          column defaults; grants to three roles made for the run (roles
#          belong to the cluster, so their names carry the run's mark and the
#          size); comments. Its 1% change also changes a check, a default, a
#          grant and a view that another view stands on.
# One schema's shape would make the figures that shape's; the rich one is
# closer to what a long-lived application database holds.
#
# Each generator comes in two forms of the same schema. The export form: the
# generated database, and quarl's export of it (and of a copy carrying the 1%
# change) as the repository. The hand-written form (bench/hand_written_schema.sh):
# files generated directly in the spelling people write (`int`, `varchar(n)`,
# upper-case keywords, keys, references and checks inside CREATE TABLE, SERIAL,
# `now()` and CURRENT_TIMESTAMP, comments, grants and some indexes in the
# table's file, roles in role files), run through psql to make its database,
# so the live side is the server's form of them, and the hand-written form of
# the 1% change as the changed repository. (The rich export form's database is
# that psql build too: one generator, read both ways.)
#
# Before timing, at the smallest size, the hand-written repository is applied
# to an empty database: apply must succeed, verify be clean and a second apply
# find nothing to do, or the run stops. Then ROUNDS (default 3) interleaved
# rounds time, on the same machine and in the same run:
#   pg_dump -s                       the reference read of the catalog
#   kelm verify                      unchanged repository (export form)
#   kelm verify, hand-formatted      the same repository laid out otherwise, with a header comment
#   kelm plan                        changed repository
#   kelm apply                       changed repository, on a fresh copy
#   hand-written: verify, first run  psql-built database, no deployment recorded
#                 apply, unchanged   on it: nothing to change, records a deployment
#                 verify, second run
#                 verify, 1% changed finds the change (exit 1)
#                 plan, 1% change
#                 apply, 1% change   on a fresh copy of the deployed database
#                 apply again        right after: must find nothing to do
#   migra                            base database against changed copy
#   apgdiff                          two pg_dump -s outputs (dumps included)
#   kelm verify, pgformatter backend plain only, at sizes up to 1000 tables; the
#                                    unchanged repository run through pg_format
# and prints medians, ratios and peak RSS (/usr/bin/time): a summary by
# generator and size in the shape of the targets (the target after each
# heading; a figure past it is marked "over"), one of the peers, then one row
# per generator, size and command.
#
# kelm writes each export as one file per object into TMPDIR. When /tmp is
# not a memory filesystem (on Debian it is one by default), creating those
# files can cost more than the export itself (about 0.5 ms a file on some
# virtual disks), so TMPDIR points into /dev/shm for the run and one more row
# at the smallest size (plain) shows `kelm verify` with TMPDIR on disk.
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
    for g in ${GENERATORS-plain rich}; do
        [[ $g == plain || $g == rich ]] || { echo "GENERATORS: \"$g\" is neither plain nor rich" >&2; exit 2; }
    done
    [ -n "${GENERATORS-plain rich}" ] || { echo "GENERATORS is empty" >&2; exit 2; }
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
generators=${GENERATORS:-plain rich}
# Roles are the cluster's: this run's carry a mark of their own.
run_mark=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
. "$here/hand_written_schema.sh"
# shellcheck source=bench/generated_schema.sh
. "$here/generated_schema.sh"
export PATH="$build/bin:$PATH"
export PGHOST=$PGSCRATCH_SOCKET_DIR PGPORT=$PGSCRATCH_PORT PGUSER=$PGSCRATCH_SUPERUSER
psql_() { "$PGSCRATCH_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
# kelm is told the server on its command line, as a deployment pipeline
# tells it; psql and pg_dump take it from the variables above.
conn=(-h "$PGHOST" -p "$PGPORT" -U "$PGUSER")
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
    generated_schema_sql "$2" | psql_ -d "$1"
}

change() {  # database, tables: about 1% of the objects changed
    generated_change_sql "$2" | psql_ -d "$1"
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
# command that fails, or exits other than expected, fails the benchmark (the
# numbers of a failed run mean nothing).
measure_exit() {  # expected exit status, label, command...
    local expected=$1 label=$2 status=0
    shift 2
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>"$work/err" || status=$?
    if [ "$status" != "$expected" ]; then
        echo "$label: exit status $status, expected $expected:" >&2
        cat "$work/err" "$work/out" | awk 'NR <= 20' >&2
        exit 1
    fi
    # A command that exits non-zero makes time print a line before the figures.
    read -r secs kib < <(tail -1 "$work/time")
    samples[$label]="${samples[$label]:-} $secs"
    if [ "$kib" -gt "${rss[$label]:-0}" ]; then rss[$label]=$kib; fi
}
measure() { measure_exit 0 "$@"; }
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

over() {  # value, target: the value as a ratio, marked when past the target
    if awk -v v="$1" -v t="$2" 'BEGIN { exit !(v > t) }'; then printf '%s× over' "$1"; else printf '%s×' "$1"; fi
}
# Stops the run unless the last measured command said it had nothing to do.
expect_converged() {
    grep -q 'already converged' "$work/out" || {
        echo "$1: expected nothing to do, got:" >&2
        head -20 "$work/out" "$work/err" >&2
        exit 1
    }
}
# The hand-written repository applied to an empty database must converge:
# apply, a clean verify, and a second apply with nothing to do.
check_converges() {  # database, repository
    psql_ -d postgres -c "create database $1"
    measure "kelm apply, hand-written, to an empty database (once)" kelm apply "$2" "${conn[@]}" -d "$1"
    kelm verify "$2" "${conn[@]}" -d "$1" >"$work/out" 2>&1 || {
        echo "hand-written repository applied to an empty database does not verify clean:" >&2
        head -40 "$work/out" >&2
        exit 1
    }
    kelm apply "$2" "${conn[@]}" -d "$1" >"$work/out" 2>&1 || { head -40 "$work/out" >&2; exit 1; }
    expect_converged "second apply of the hand-written repository to an empty database"
    psql_ -d postgres -c "drop database $1"
}

hand_labels=("kelm verify, hand-written, first run" "kelm apply, hand-written, unchanged"
    "kelm verify, hand-written, second run" "kelm verify, hand-written, 1% changed"
    "kelm plan, hand-written (1% change)" "kelm apply, hand-written (1% change)"
    "kelm apply, hand-written, again" "kelm apply, hand-written, to an empty database (once)")
printf '| generator | size | label | median s | peak RSS MiB | vs pg_dump -s |\n|---|---|---|---|---|---|\n' >"$work/table"
{
    printf '| generator | size | verify / pg_dump -s (≤ 0.6×) | plan / verify (≤ 1.5×) | apply / pg_dump -s (≤ 1.5×) '
    printf '| hand-written: verify, second run / verify (≤ 1.2×) | verify, first run / pg_dump -s (≤ 2×) '
    printf '| plan / plan (≤ 1.5×) | apply / pg_dump -s (≤ 2×) | kelm peak RSS MiB |\n'
    printf '|---|---|---|---|---|---|---|---|---|---|\n'
} >"$work/summary"
printf '| generator | size | plan vs migra | plan / apgdiff (+2 dumps) | hand-formatted / verify | pgformatter / tovn |\n' >"$work/peers"
printf '|---|---|---|---|---|---|\n' >>"$work/peers"
smallest=$(printf '%s\n' $sizes | sort -n | awk 'NR == 1')  # head could cut sort off: SIGPIPE under pipefail
med() { [ -n "${samples[$1]:-}" ] && median "${samples[$1]}"; }
started=$SECONDS
for g in $generators; do
for n in $sizes; do
    samples=() rss=() failed=()
    base=${g}_b$n changed=${g}_c$n hand=${g}_h$n
    roles=kb${run_mark}_${g}_${n}_
    rm -rf "$work/repo" "$work/changed" "$work/hand" "$work/pgf" "$work/hw" "$work/hwc"
    hand_written_tree "$g" "$n" "$work/hw" 0 "$roles"
    hand_written_tree "$g" "$n" "$work/hwc" 1 "$roles"
    if [ "$n" = "$smallest" ]; then
        check_converges "${g}_e$n" "$work/hw"
    fi
    psql_ -d postgres -c "create database $hand"
    hand_written_build "$hand" "$work/hw"
    psql_ -d "$hand" -c analyze
    if [ "$g" = plain ]; then
        generate "$base" "$n" >/dev/null
        psql_ -d postgres -c "create database $changed template $base"
        change "$changed" "$n"
    else
        psql_ -d postgres -c "create database $base template $hand" -c "create database $changed"
        hand_written_build "$changed" "$work/hwc"
        psql_ -d "$changed" -c analyze
    fi
    mkdir "$work/repo" "$work/changed"
    quarl -d "$base" "$work/repo"
    quarl -d "$changed" "$work/changed"
    kelm apply --adopt "$work/repo" "${conn[@]}" -d "$base" >/dev/null
    cp -r "$work/repo" "$work/hand"
    # Hand-formatted: another layout (blanks for tabs) and a header comment in
    # every file. (pg_format itself cannot serve: it splits `$function$`
    # quotes in function bodies.)
    find "$work/hand" -name '*.sql' -exec sed -i -e 's/\t/    /g' -e '1i -- maintained by hand' {} +
    # kelm.toml lives beside the schema tree, not in it. The repository is in
    # pg_format's form, as its users keep it (function bodies it breaks too).
    pgf=
    if [ "$g" = plain ] && [ "$n" -le 1000 ]; then
        pgf=1
        mkdir "$work/pgf"
        cp -r "$work/repo" "$work/pgf/schema"
        find "$work/pgf/schema" -name '*.sql' -print0 | xargs -0 -n 64 -P "$(nproc)" pg_format -i
        printf '[format]\nformatter = "pgformatter"\n' >"$work/pgf/kelm.toml"
    fi
    for r in $(seq 1 "$rounds"); do
        measure "pg_dump -s" "$PGSCRATCH_BIN/pg_dump" --schema-only -d "$base" -f "$work/base.sql"
        measure "kelm verify" kelm verify "$work/repo" "${conn[@]}" -d "$base"
        measure "kelm verify, hand-formatted" kelm verify "$work/hand" "${conn[@]}" -d "$base"
        measure "kelm plan (1% change)" kelm plan "$work/changed" "${conn[@]}" -d "$base"
        psql_ -d postgres -c "drop database if exists ${g}_a$n" -c "create database ${g}_a$n template $base"
        measure "kelm apply (1% change)" kelm apply "$work/changed" "${conn[@]}" -d "${g}_a$n"
        # The hand-written form, from a database that kelm has never seen.
        psql_ -d postgres -c "drop database if exists ${g}_x$n" -c "create database ${g}_x$n template $hand"
        measure "kelm verify, hand-written, first run" kelm verify "$work/hw" "${conn[@]}" -d "${g}_x$n"
        measure "kelm apply, hand-written, unchanged" kelm apply "$work/hw" "${conn[@]}" -d "${g}_x$n"
        expect_converged "apply of the unchanged hand-written repository"
        measure "kelm verify, hand-written, second run" kelm verify "$work/hw" "${conn[@]}" -d "${g}_x$n"
        measure_exit 1 "kelm verify, hand-written, 1% changed" kelm verify "$work/hwc" "${conn[@]}" -d "${g}_x$n"
        measure "kelm plan, hand-written (1% change)" kelm plan "$work/hwc" "${conn[@]}" -d "${g}_x$n"
        psql_ -d postgres -c "drop database if exists ${g}_y$n" -c "create database ${g}_y$n template ${g}_x$n"
        measure "kelm apply, hand-written (1% change)" kelm apply "$work/hwc" "${conn[@]}" -d "${g}_y$n"
        measure "kelm apply, hand-written, again" kelm apply "$work/hwc" "${conn[@]}" -d "${g}_y$n"
        expect_converged "second apply of the hand-written 1% change"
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
        if [ -n "$pgf" ]; then
            measure "kelm verify, pgformatter backend" kelm verify "$work/pgf/schema" "${conn[@]}" -d "$base"
        fi
        if [ "$g" = plain ] && [ "$n" = "$smallest" ] && [ "$disk_tmp" != "$TMPDIR" ]; then
            measure "kelm verify, TMPDIR on disk" env TMPDIR="$disk_tmp" kelm verify "$work/repo" "${conn[@]}" -d "$base"
        fi
    done
    dump=$(median "${samples[pg_dump -s]}")
    for label in "pg_dump -s" "kelm verify" "kelm verify, hand-formatted" "kelm verify, pgformatter backend" \
        "kelm verify, TMPDIR on disk" "kelm plan (1% change)" "kelm apply (1% change)" "${hand_labels[@]}" \
        "migra" "apgdiff (+2 dumps)"; do
        if [ -n "${failed[$label]:-}" ]; then
            printf '| %s | %s | %s | %s | | |\n' "$g" "$n" "$label" "${failed[$label]}" >>"$work/table"
            continue
        fi
        [ -n "${samples[$label]:-}" ] || continue
        m=$(median "${samples[$label]}")
        printf '| %s | %s | %s | %.2f | %.0f | %s× |\n' "$g" "$n" "$label" "$m" \
            "$(awk -v k="${rss[$label]}" 'BEGIN { print k / 1024 }')" "$(ratio "$m" "$dump")" >>"$work/table"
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
    layout="$(ratio "$(med "kelm verify, hand-formatted")" "$verify")×"
    if [ -n "$(med "kelm verify, pgformatter backend")" ]; then pgf_ratio="$(ratio "$(med "kelm verify, pgformatter backend")" "$verify")×"; else pgf_ratio="—"; fi
    peak=0
    for label in "kelm verify" "kelm verify, hand-formatted" "kelm plan (1% change)" "kelm apply (1% change)" "${hand_labels[@]}"; do
        if [ "${rss[$label]:-0}" -gt "$peak" ]; then peak=${rss[$label]}; fi
    done
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f |\n' "$g" "$n" \
        "$(over "$(ratio "$verify" "$dump")" 0.6)" "$(over "$(ratio "$plan" "$verify")" 1.5)" \
        "$(over "$(ratio "$apply" "$dump")" 1.5)" \
        "$(over "$(ratio "$(med "kelm verify, hand-written, second run")" "$verify")" 1.2)" \
        "$(over "$(ratio "$(med "kelm verify, hand-written, first run")" "$dump")" 2)" \
        "$(over "$(ratio "$(med "kelm plan, hand-written (1% change)")" "$plan")" 1.5)" \
        "$(over "$(ratio "$(med "kelm apply, hand-written (1% change)")" "$dump")" 2)" \
        "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" >>"$work/summary"
    printf '| %s | %s | %s | %s | %s | %s |\n' "$g" "$n" "$vs_migra" "$vs_apgdiff" "$layout" "$pgf_ratio" >>"$work/peers"
    psql_ -d postgres -c "drop database $base" -c "drop database $changed" -c "drop database $hand" \
        -c "drop database if exists ${g}_a$n" -c "drop database if exists ${g}_x$n" -c "drop database if exists ${g}_y$n"
    for role in $(psql_ -d postgres -At -c "select rolname from pg_roles where starts_with(rolname, '$roles')"); do
        psql_ -d postgres -c "drop role $role"
    done
done
done
echo "$(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $rounds rounds, medians; $tmp_note"
echo "generators: $generators; $((SECONDS - started)) s"
echo
cat "$work/summary"
echo
cat "$work/peers"
echo
cat "$work/table"
