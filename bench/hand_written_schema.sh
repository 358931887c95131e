# Repositories written the way people write them, for bench/compare_peers.sh:
# upper-case keywords, `int` and `varchar(n)`, SERIAL keys, PRIMARY KEY,
# UNIQUE, REFERENCES and CHECK inside CREATE TABLE, `now()` and
# CURRENT_TIMESTAMP, clauses in more than one order, and a table's comments,
# grants and (for some) indexes and foreign keys in the table's own file. The
# files are generated directly in that spelling, never by rewriting an
# export, so what kelm reads is what a person would have committed.
#
#   hand_written_tree GENERATOR TABLES DIR CHANGED ROLE_PREFIX
#       writes the repository into DIR (which must not exist) and, in
#       DIR.order, its files in an order psql can run them in. CHANGED=1
#       writes the 1% change instead: for `plain` the objects that
#       compare_peers.sh changes in its generated database, changed the same
#       way.
#   hand_written_build DATABASE DIR
#       runs DIR's files through psql into DATABASE, so the database is the
#       server's own form of them; a role file whose role the cluster already
#       holds is skipped (roles are the cluster's, and another database of
#       the run may have brought it in).
#
# GENERATOR is `plain` (the hand-written form of compare_peers.sh's generated
# schema: ten schemas, the same tables, keys, foreign keys, indexes, comments,
# views and functions under the same names) or `rich`: five schemas with two
# enums each, identity, SERIAL and BIGSERIAL keys, column and table checks,
# foreign keys across schemas (one in three tables a second one, ON DELETE
# CASCADE), views, views over views joined to a table of another schema, SQL
# and PL/pgSQL functions, two of them per schema used by column defaults,
# grants (table, column, function, schema) to three roles with a membership
# between two of them, and comments on schemas, types, tables, columns, views
# and functions.

hand_written_tree() {
    local generator=$1 tables=$2 dir=$3 changed=$4 prefix=$5
    mkdir "$dir"
    awk -v gen="$generator" -v n="$tables" -v dir="$dir" -v changed="$changed" -v p="$prefix" '
function emit(file, text) {
    print text > (dir "/" file)
    close(dir "/" file)
    print file > order
}
# Numbers of the 1% change; the same in both generators, as in compare_peers.sh.
function added_column(i) { return changed && i % 100 == 1 }
function new_index(i) { return changed && i % 100 == 2 }
function dropped_index(i) { return changed && i % 100 == 3 }
function changed_routine(i) { return changed && i % 400 == 4 }
BEGIN {
    order = dir ".order"
    printf "" > order
    if (gen == "plain") {
        nschemas = 10
        for (k = 0; k < 10; k++) sch[k] = "s" k
    } else {
        nschemas = 5
        split("core sales stock staff report", names, " ")
        for (k = 0; k < 5; k++) sch[k] = names[k + 1]
    }
    mk = "mkdir -p " dir "/public " dir "/pg_global/roles"
    for (k = 0; k < nschemas; k++)
        mk = mk " " dir "/" sch[k] "/tables " dir "/" sch[k] "/indexes " dir "/" sch[k] "/views " \
             dir "/" sch[k] "/functions " dir "/" sch[k] "/types " dir "/" sch[k] "/foreign_keys"
    system(mk)
    # A database starts with its public schema: a repository that leaves it
    # out asks for it to be dropped.
    emit("public/schema.sql", "CREATE SCHEMA IF NOT EXISTS public AUTHORIZATION pg_database_owner;\n" \
         "COMMENT ON SCHEMA public IS '\''standard public schema'\'';\nGRANT USAGE ON SCHEMA public TO PUBLIC;")
    if (gen == "plain") plain(); else rich()
}

function plain(    i, k, s, t, prev, body, j, types, ix, ixfile, fk) {
    for (k = 0; k < 10; k++)
        emit(sch[k] "/schema.sql", "CREATE SCHEMA " sch[k] ";")
    for (i = 1; i <= 5; i++)
        emit("s0/types/e" i ".sql", "CREATE TYPE s0.e" i " AS ENUM ('\''a'\'', '\''b'\'', '\''c'\'');")
    split("INT|TEXT|BOOLEAN|DATE|JSONB|UUID", types, "|")
    for (i = 1; i <= n; i++) {
        s = sch[i % 10]; t = s ".t" i; prev = sch[(i - 1) % 10] ".t" (i - 1)
        body = "CREATE TABLE " t " (\n    id BIGINT PRIMARY KEY,\n"
        fk = ""
        if (i == 1) body = body "    parent_id BIGINT,\n"
        else if (i % 5 == 0) {
            body = body "    parent_id BIGINT,\n"
            fk = "ALTER TABLE " t " ADD CONSTRAINT t" i "_parent_fkey FOREIGN KEY (parent_id) REFERENCES " prev " (id);"
        } else if (i % 3 == 0) body = body "    parent_id bigint,\n"
        else body = body "    parent_id bigint CONSTRAINT t" i "_parent_fkey REFERENCES " prev " (id),\n"
        if (i % 2) body = body "    name text DEFAULT '\''item " i "'\'' NOT NULL"
        else body = body "    name TEXT NOT NULL DEFAULT '\''item " i "'\''"
        for (j = 1; j <= i % 6; j++)
            body = body ",\n    c" j " " (j == 1 && i % 4 == 1 ? "integer" : types[j])
        if (added_column(i)) body = body ",\n    added INT"
        if (i > 1 && i % 5 != 0 && i % 3 == 0)
            body = body ",\n    CONSTRAINT t" i "_parent_fkey FOREIGN KEY (parent_id) REFERENCES " prev " (id)"
        body = body "\n);\nCOMMENT ON TABLE " t " IS '\''table number " i "'\'';"
        ix = ""
        if (!dropped_index(i)) ix = "CREATE INDEX t" i "_name_idx ON " t " (name);"
        if (new_index(i)) ix = ix (ix == "" ? "" : "\n") "CREATE INDEX t" i "_created_idx ON " t " USING btree (parent_id, name);"
        # Half the tables keep their indexes in their own file, the other
        # half in indexes/, one file per index.
        if (i % 2 == 0 && ix != "") body = body "\n" ix
        emit(s "/tables/t" i ".sql", body)
        if (i % 2 == 1) {
            if (!dropped_index(i)) later[++nl] = s "/indexes/t" i "_name_idx.sql\t" "CREATE INDEX t" i "_name_idx ON " t " (name);"
            if (new_index(i)) later[++nl] = s "/indexes/t" i "_created_idx.sql\t" "create index t" i "_created_idx on " t " (parent_id, name);"
        }
        if (fk != "") later[++nl] = s "/foreign_keys/t" i ".sql\t" fk
        if (i % 4 == 0) {
            later[++nl] = s "/views/v" i ".sql\t" "CREATE VIEW " s ".v" i " AS\n    SELECT id, " \
                (changed_routine(i) ? "lower" : "upper") "(name) AS name\n    FROM " t ";"
            later[++nl] = s "/functions/f" i ".sql\t" "CREATE FUNCTION " s ".f" i "(p BIGINT)\nRETURNS TEXT\n" \
                (i % 8 ? "LANGUAGE sql STABLE" : "STABLE LANGUAGE SQL") "\nAS $$\n    SELECT " \
                (changed_routine(i) ? "upper(name)" : "name") " FROM " t " WHERE id = p\n$$;"
        }
    }
    flush_later()
}

# Files that need every table first, in the order they were made.
function flush_later(    l, tab) {
    for (l = 1; l <= nl; l++) {
        tab = index(later[l], "\t")
        emit(substr(later[l], 1, tab - 1), substr(later[l], tab + 1))
    }
    nl = 0
}

function rich(    i, k, s, t, prev, pprev, body, key, cons, extras, ix, g, v) {
    reader = p "reader"; writer = p "writer"; app = p "app"
    emit("pg_global/roles/" reader ".sql", "CREATE ROLE " reader " NOLOGIN;")
    emit("pg_global/roles/" writer ".sql", "CREATE ROLE " writer ";")
    emit("pg_global/roles/" app ".sql", "CREATE ROLE " app " LOGIN;\nCOMMENT ON ROLE " app " IS '\''the application'\'';")
    emit("pg_global/role_memberships.sql", "GRANT " reader " TO " writer ";")
    for (k = 0; k < 5; k++) {
        s = sch[k]
        emit(s "/schema.sql", "CREATE SCHEMA " s ";\nCOMMENT ON SCHEMA " s " IS '\''" s " objects'\'';\n" \
             "GRANT USAGE ON SCHEMA " s " TO " reader ", " writer ", " app ";")
        emit(s "/types/status.sql", "CREATE TYPE " s ".status AS ENUM ('\''new'\'', '\''active'\'', '\''closed'\'');\n" \
             "COMMENT ON TYPE " s ".status IS '\''life cycle of a row'\'';")
        emit(s "/types/priority.sql", "create type " s ".priority as enum ('\''low'\'', '\''normal'\'', '\''high'\'');")
        emit(s "/functions/new_code.sql", "CREATE FUNCTION " s ".new_code(prefix TEXT) RETURNS VARCHAR\n" \
             "    LANGUAGE sql VOLATILE\n    AS $$ SELECT prefix || '\''-'\'' || substr(md5(random()::text), 1, 12) $$;\n" \
             "COMMENT ON FUNCTION " s ".new_code(TEXT) IS '\''default of the code columns'\'';\n" \
             "GRANT EXECUTE ON FUNCTION " s ".new_code(text) TO " writer ";")
        emit(s "/functions/next_rank.sql", "CREATE OR REPLACE FUNCTION " s ".next_rank()\nRETURNS integer AS $$\n" \
             "BEGIN\n    RETURN (random() * 1000)::int;\nEND;\n$$ LANGUAGE plpgsql;")
    }
    for (i = 1; i <= n; i++) {
        s = sch[i % 5]; t = s ".t" i; prev = sch[(i - 1) % 5] ".t" (i - 1); pprev = sch[(i - 2) % 5] ".t" (i - 2)
        key = i % 4
        if (key == 0) body = "    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"
        else if (key == 1) body = "    id SERIAL PRIMARY KEY"
        else if (key == 2) body = "    id bigserial primary key"
        else body = "    id bigint GENERATED BY DEFAULT AS IDENTITY"
        if (i > 1) body = body ",\n    parent_id BIGINT REFERENCES " prev " (id)" (i % 2 ? " ON DELETE SET NULL" : "")
        body = body ",\n    code VARCHAR(40) NOT NULL DEFAULT " s ".new_code('\''T" i "'\'')" (i % 5 == 0 ? " UNIQUE" : "")
        body = body ",\n    name varchar(100) NOT NULL DEFAULT '\''" (changed && i % 200 == 7 ? "thing " : "item ") i "'\''"
        body = body ",\n    status " s ".status DEFAULT '\''new'\'' NOT NULL"
        if (i % 3 == 1) body = body ",\n    prio " s ".priority"
        body = body ",\n    amount NUMERIC(12, 2) CHECK (amount >= 0" (changed && i % 200 == 5 ? " AND amount < 1000000" : "") ")"
        if (i % 2 == 0) body = body ",\n    rank INT DEFAULT " s ".next_rank()"
        body = body ",\n    created_at TIMESTAMPTZ NOT NULL DEFAULT " (i % 2 ? "now()" : "CURRENT_TIMESTAMP")
        if (i % 2) body = body ",\n    valid_from DATE,\n    valid_to date"
        extras = i % 4
        if (extras >= 1) body = body ",\n    c1 int"
        if (extras >= 2) body = body ",\n    c2 VARCHAR(40)"
        if (extras >= 3) body = body ",\n    c3 BOOLEAN DEFAULT false"
        if (i % 3 == 0 && i > 2) body = body ",\n    other_id BIGINT"
        if (added_column(i)) body = body ",\n    added INT"
        if (key == 3) body = body ",\n    PRIMARY KEY (id)"
        if (i % 2) body = body ",\n    CONSTRAINT t" i "_valid_check CHECK (valid_to IS NULL OR valid_to >= valid_from)"
        if (i % 3 == 0 && i > 2)
            body = body ",\n    CONSTRAINT t" i "_other_fkey FOREIGN KEY (other_id) REFERENCES " pprev " (id) ON DELETE CASCADE"
        body = "CREATE TABLE " t " (\n" body "\n);\nCOMMENT ON TABLE " t " IS '\''table number " i "'\'';\n" \
            "COMMENT ON COLUMN " t ".code IS '\''business code'\'';\nGRANT SELECT ON " t " TO " reader ";"
        if (i % 2 == 0 || (changed && i % 200 == 9))
            body = body "\nGRANT SELECT, INSERT, UPDATE, DELETE ON TABLE " t " TO " writer ";"
        if (i % 7 == 0) body = body "\nGRANT UPDATE (name, status) ON " t " TO " app ";"
        ix = ""
        if (!dropped_index(i)) ix = "CREATE INDEX t" i "_name_idx ON " t " (name);"
        if (new_index(i)) ix = ix (ix == "" ? "" : "\n") "CREATE INDEX t" i "_created_idx ON " t " (parent_id, created_at);"
        if (i % 6 == 0) ix = ix (ix == "" ? "" : "\n") "CREATE INDEX t" i "_open_idx ON " t " (status, created_at) WHERE status <> '\''closed'\'';"
        if (i % 2 == 0 && ix != "") body = body "\n" ix
        emit(s "/tables/t" i ".sql", body)
        if (i % 2 == 1) {
            if (!dropped_index(i)) later[++nl] = s "/indexes/t" i "_name_idx.sql\t" "CREATE INDEX t" i "_name_idx ON " t " (name);"
            if (new_index(i)) later[++nl] = s "/indexes/t" i "_created_idx.sql\t" "CREATE INDEX t" i "_created_idx ON " t " (parent_id, created_at);"
        }
        if (i % 4 == 0) {
            v = s ".v" i
            later[++nl] = s "/views/v" i ".sql\t" "CREATE VIEW " v " AS\nSELECT id, code, " \
                (changed_routine(i) ? "lower" : "upper") "(name) AS name, status, amount\n  FROM " t \
                "\n WHERE amount " (changed && i % 400 == 8 ? ">=" : ">") " 0;\n" \
                "COMMENT ON VIEW " v " IS '\''positive amounts of t" i "'\'';\nGRANT SELECT ON " v " TO " reader ";"
            g = s ".g" i
            later[++nl] = s "/functions/g" i ".sql\t" "CREATE FUNCTION " g "(p bigint) RETURNS NUMERIC STABLE LANGUAGE SQL\n" \
                "AS '\''SELECT amount" (changed_routine(i) ? " * 2" : "") " FROM " t " WHERE id = p'\'';\n" \
                "GRANT EXECUTE ON FUNCTION " g "(bigint) TO " reader ";"
        }
        if (i % 8 == 0)
            later[++nl] = s "/views/w" i ".sql\t" "CREATE VIEW " s ".w" i " AS\n    SELECT v.id, v.name, p.code AS parent_code\n" \
                "    FROM " s ".v" i " v\n    JOIN " prev " p ON p.id = v.id\n    WHERE v.status <> '\''closed'\'';\n" \
                "GRANT SELECT ON " s ".w" i " TO " reader ", " writer ";"
        if (i % 4 == 2)
            later[++nl] = s "/functions/f" i ".sql\t" "CREATE OR REPLACE FUNCTION " s ".f" i "(p_id BIGINT)\n" \
                " RETURNS text\n LANGUAGE plpgsql\n STABLE\nAS $function$\nDECLARE\n    r text;\nBEGIN\n" \
                "    SELECT name INTO r FROM " t " WHERE id = p_id;\n    RETURN coalesce(r, '\''" \
                (changed && i % 400 == 6 ? "?" : "") "'\'');\nEND\n$function$;\n" \
                "COMMENT ON FUNCTION " s ".f" i "(bigint) IS '\''name of a row of t" i "'\'';\n" \
                "REVOKE EXECUTE ON FUNCTION " s ".f" i "(bigint) FROM PUBLIC;\n" \
                "GRANT EXECUTE ON FUNCTION " s ".f" i "(bigint) TO " app ";"
    }
    flush_later()
}'
    # Kind directories this size left empty (no foreign key filed apart at
    # one table, say) are not part of a repository one would commit.
    find "$dir" -type d -empty -delete
}

hand_written_build() {
    local db=$1 dir=$2 file role
    local -A have=()
    for role in $(psql_ -d "$db" -At -c "select rolname from pg_roles"); do have[$role]=1; done
    while read -r file; do
        if [[ $file == pg_global/roles/* ]]; then
            role=${file#pg_global/roles/}
            [ -z "${have[${role%.sql}]:-}" ] || continue
        fi
        printf '\\i %s\n' "$dir/$file"
    done <"$dir.order" | PGOPTIONS="-c client_min_messages=warning" psql_ -d "$db" >/dev/null
}
