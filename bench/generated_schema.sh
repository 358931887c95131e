# The generated schema the benchmarks share: ten schemas, and per table a
# primary key, a self-referencing foreign key, an index, a check, defaults and
# a comment, with a view and a function for every fourth table.
#   generated_schema_sql TABLES | psql ...
generated_schema_sql() {
    cat <<SQL
set client_min_messages = warning;
do \$\$
declare
    n integer := $1;
    s text;
    t text;
begin
    for i in 0..9 loop
        execute format('create schema s%s', i);
    end loop;
    for i in 1..n loop
        s := 's' || (i % 10);
        t := format('%I.t%s', s, i);
        execute format('create table %s (id bigint primary key, parent_id bigint, name text not null default %L, '
                       'amount numeric(12,2) check (amount >= 0), created timestamptz not null default now())',
                       t, 'item ' || i);
        execute format('create index t%s_name_idx on %s (name, created)', i, t);
        execute format('comment on table %s is %L', t, 'table number ' || i);
        if i > 1 then
            execute format('alter table %s add constraint t%s_parent_fkey foreign key (parent_id) '
                           'references %I.t%s (id)', t, i, 's' || ((i - 1) % 10), i - 1);
        end if;
        if i % 4 = 0 then
            execute format('create view %I.v%s as select id, upper(name) as name from %s where amount > 0', s, i, t);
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
