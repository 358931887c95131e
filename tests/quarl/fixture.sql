-- One database using every kind of object quarl exports. The statements are
-- run in this order and, for a second database, in reverse order with
-- retries, so nothing here may depend on the order it runs in beyond
-- ordinary object dependencies.
create schema app authorization "ROLE_owner";
comment on schema app is 'application schema';
grant usage on schema app to "ROLE_reader";
create schema "Mixed Case";
create schema kelm;
create table kelm.deployments (id bigint primary key);
create type app.mood as enum ('sad', 'ok', 'it''s fine');
alter type app.mood owner to "ROLE_owner";
comment on type app.mood is 'how it went';
create type app.pair as (left_value integer, right_value text collate "C");
comment on column app.pair.left_value is 'left';
create type app.floatrange as range (subtype = float8, subtype_diff = float8mi);
create domain app.positive as integer default 1 not null constraint positive_check check (value > 0);
comment on domain app.positive is 'strictly positive';
create sequence app.ticket_seq as integer start with 100 increment by 5 cache 10;
grant usage on sequence app.ticket_seq to "ROLE_app";
create collation app.nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false);
create collation app.c_copy (provider = libc, locale = 'C');
create text search dictionary app.simple_dict (template = pg_catalog.simple, stopwords = english);
create text search configuration app.plain (parser = pg_catalog."default");
alter text search configuration app.plain add mapping for asciiword, word with app.simple_dict, pg_catalog.simple;
alter text search configuration app.plain add mapping for int with pg_catalog.simple;
create table app.customers (
    id serial primary key,
    email text not null collate app.c_copy,
    name text not null default 'anon',
    mood app.mood,
    score app.positive,
    created timestamptz not null default now(),
    constraint customers_email_key unique (email),
    constraint customers_name_check check (length(name) > 0)
);
comment on table app.customers is 'people
who buy things';
comment on column app.customers.email is 'contact address';
alter table app.customers owner to "ROLE_owner";
grant select, insert on app.customers to "ROLE_app";
grant select (id, email) on app.customers to "ROLE_reader";
alter table app.customers enable row level security;
create table app.orders (
    id bigint generated always as identity (start with 10),
    customer_id integer not null,
    ticket integer default nextval('app.ticket_seq'),
    total numeric(12,2) not null default 0,
    total_with_tax numeric(12,2) generated always as (total * 1.2) stored,
    placed_on date,
    primary key (id),
    constraint orders_total_check check (total >= 0)
);
create table app.order_lines (
    order_id bigint not null,
    line integer not null,
    product text,
    constraint order_lines_pkey primary key (order_id, line)
);
alter table app.orders add constraint orders_customer_fkey foreign key (customer_id) references app.customers (id) on delete cascade;
alter table app.order_lines add constraint order_lines_order_fkey foreign key (order_id) references app.orders (id);
alter table app.order_lines add constraint order_lines_product_fkey foreign key (order_id, line) references app.order_lines (order_id, line) not valid;
create table app.events (id integer, at date not null) partition by range (at);
create table app.events_2024 partition of app.events for values from ('2024-01-01') to ('2025-01-01');
create index orders_placed_idx on app.orders (placed_on) where placed_on is not null;
create unique index orders_customer_ticket_idx on app.orders (customer_id, ticket desc);
create index customers_lower_email_idx on app.customers (lower(email));
comment on index app.customers_lower_email_idx is 'case-blind lookups';
create function app.add(a integer, b integer) returns integer language sql immutable as $$ select a + b $$;
create function app.add(a numeric, b numeric) returns numeric language sql immutable as $$ select a + b $$;
revoke execute on function app.add(numeric, numeric) from public;
grant execute on function app.add(numeric, numeric) to "ROLE_app";
comment on function app.add(integer, integer) is 'adds integers';
alter function app.add(integer, integer) owner to "ROLE_owner";
create function app.touch() returns trigger language plpgsql as $$
begin
    new.created := now();
    return new;
end
$$;
create function app.pair_eq(a app.pair, b app.pair) returns boolean language sql immutable as $$ select a.left_value = b.left_value $$;
create function app.mood_text(m app.mood) returns text language sql immutable as $$ select m::text $$;
create procedure app.archive(cutoff date) language plpgsql as $$ begin delete from app.orders where placed_on < cutoff; end $$;
create aggregate app.total(numeric) (sfunc = numeric_add, stype = numeric, initcond = '0');
create operator app.=== (function = app.pair_eq, leftarg = app.pair, rightarg = app.pair, commutator = operator(app.===));
create cast (app.mood as text) with function app.mood_text(app.mood) as assignment;
create view app.customer_names as select c.id, upper(c.name) as name from app.customers c where c.id > 0;
comment on view app.customer_names is 'names only';
comment on column app.customer_names.name is 'upper-cased';
grant select on app.customer_names to "ROLE_reader";
create view app.big_orders with (security_barrier = true) as select id, total from app.orders where total > 100 with local check option;
alter view app.big_orders alter column total set default 101;
create materialized view app.order_totals as select customer_id, sum(total) as total from app.orders group by customer_id;
alter materialized view app.order_totals alter column total set statistics 40;
create index order_totals_customer_idx on app.order_totals (customer_id);
alter materialized view app.order_totals cluster on order_totals_customer_idx;
create index order_totals_doubled_idx on app.order_totals ((total * 2));
alter index app.order_totals_doubled_idx alter column 1 set statistics 50;
create trigger customers_touch before insert on app.customers for each row execute function app.touch();
create trigger customers_touch_update before update on app.customers for each row when (old.name is distinct from new.name) execute function app.touch();
alter table app.customers disable trigger customers_touch_update;
comment on trigger customers_touch on app.customers is 'stamps rows';
create policy customers_own on app.customers for select to "ROLE_app", "ROLE_reader" using (name = current_user);
create policy customers_insert on app.customers as restrictive for insert to public with check (length(email) > 3);
create rule orders_no_delete as on delete to app.order_lines do instead nothing;
create statistics app.orders_stats (dependencies, ndistinct) on customer_id, placed_on from app.orders;
alter default privileges for role "ROLE_app" in schema app grant select on tables to "ROLE_reader";
alter default privileges for role "ROLE_app" revoke execute on functions from public;
create table "Mixed Case"."Odd ""Name""" ("Col A" integer, "select" text);
alter role "ROLE_app" set statement_timeout to 5000;
alter table app.orders add constraint orders_placed_check check (placed_on > '2000-01-01') not valid;
alter domain app.positive add constraint positive_small check (value < 1000000) not valid;
create table app.bookings (
    id integer generated by default as identity (sequence name app.booking_ids increment by 2 cycle),
    room text collate "C",
    during int4range not null,
    tags text[] default '{}',
    code varchar(8) default 'x  ',
    constraint bookings_no_overlap exclude using gist (during with &&),
    constraint bookings_code_key unique (code) deferrable initially deferred
) with (fillfactor = 70);
comment on constraint bookings_no_overlap on app.bookings is 'one booking at a time
  ';
comment on sequence app.booking_ids is 'booking numbers';
grant usage on sequence app.booking_ids to "ROLE_app";
grant select on sequence app.orders_id_seq to "ROLE_reader";
create unlogged table app.scratch (note text);
create table app.base_items (id integer, label text);
create table app.special_items (extra boolean) inherits (app.base_items);
create table app.regions (code text not null, region text) partition by list (region);
create table app.regions_eu partition of app.regions for values in ('eu', 'uk');
create table app.regions_other partition of app.regions default;
create index bookings_room_idx on app.bookings (room collate "C" text_pattern_ops) include (during);
create function app.split_pair(p app.pair, out l integer, out r text) language sql as $$ select p.left_value, p.right_value $$;
create function app.numbers(n integer default 3) returns table (i integer) language sql stable as $$ select generate_series(1, n) $$;
create function app.double_it(x integer) returns integer language sql immutable begin atomic select x * 2; end;
create function app.check_booking() returns trigger language plpgsql as $$ begin return null; end $$;
create constraint trigger bookings_check after insert on app.bookings deferrable initially deferred for each row execute function app.check_booking();
create policy bookings_all on app.bookings using (true);
comment on table app.scratch is 'back\slash and ''quotes''';
create table app.measurements (
    id integer constraint measurements_pkey primary key,
    payload text compression lz4,
    readings text,
    tag text
);
alter table app.measurements alter column readings set storage plain;
alter table app.measurements alter column tag set statistics 500;
alter table app.measurements alter column tag set (n_distinct = 100, n_distinct_inherited = -0.5);
alter table app.measurements replica identity using index measurements_pkey;
alter table app.measurements cluster on measurements_pkey;
alter table app.scratch replica identity full;
alter table app.orders cluster on orders_customer_ticket_idx;
alter table app.base_items alter column label set storage main;
alter table app.base_items set (toast.autovacuum_enabled = false);
create type app.point_pair as (x integer, y integer);
create table app.typed_pairs of app.point_pair (x with options not null default 0, constraint typed_pairs_pkey primary key (x));
create table app.loose_pairs of app.point_pair;
alter table only app.special_items alter column label set default 'special';
alter table app.special_items alter column label set not null;
alter table app.regions_eu alter column region set default 'eu';
alter table app.regions alter column code set storage main;
