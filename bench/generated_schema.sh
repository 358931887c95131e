# The generated schema the benchmarks share (compare_peers.sh's "plain"): ten
# schemas and five enums; per table a primary key, 3-8 mixed-type columns, an
# index, a foreign key to the table before it and a comment; a view and a
# function for every fourth table.
#   generated_schema_sql TABLES | psql ...
#   generated_change_sql TABLES | psql ...   about 1% of the objects changed:
#     columns added, indexes added and dropped, views and functions changed
generated_schema_sql() {
    cat <<SQL
set client_min_messages = warning;
do \$\$
declare
    n integer := $1;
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

generated_change_sql() {
    cat <<SQL
set client_min_messages = warning;
do \$\$
declare
    s text;
begin
    for i in 1..$1 loop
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
