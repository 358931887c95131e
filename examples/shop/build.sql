-- Builds the example shop database by hand, the way a database that kelm is
-- about to manage usually came to be. The tree under schema/ is what the
-- exporter writes for it.

-- The roles belong to the cluster, which other databases built from this
-- file share, perhaps at the same moment.
do $$
begin
    create role shop_owner nologin;
exception when duplicate_object or unique_violation then null;
end
$$;
do $$
begin
    create role shop_reader nologin;
exception when duplicate_object or unique_violation then null;
end
$$;

create schema shop authorization shop_owner;
comment on schema shop is 'Orders and the customers who place them';
create schema reporting authorization shop_owner;
grant usage on schema shop, reporting to shop_reader;

set role shop_owner;

create type shop.order_status as enum ('new', 'paid', 'cancelled');

create table shop.customers (
    id bigint generated always as identity primary key,
    email text not null,
    name text not null,
    created_at timestamptz not null default now(),
    constraint customers_email_key unique (email),
    constraint customers_email_check check (position('@' in email) > 1)
);
comment on table shop.customers is 'People and companies that place orders';
comment on column shop.customers.email is 'Login and contact address';

create table shop.orders (
    id bigint generated always as identity primary key,
    customer_id bigint not null references shop.customers (id),
    status shop.order_status not null default 'new',
    total numeric(12, 2) not null check (total >= 0),
    placed_at timestamptz not null default now()
);
comment on table shop.orders is 'One order per checkout';

create index orders_customer_id_idx on shop.orders (customer_id);
create index orders_open_idx on shop.orders (placed_at) where status in ('new', 'paid');

create function shop.customer_total(p_customer bigint) returns numeric
    language sql stable
    as $$ select coalesce(sum(total), 0) from shop.orders where customer_id = p_customer and status <> 'cancelled' $$;

create view reporting.open_orders as
    select o.id, c.email, o.total, o.placed_at
    from shop.orders o join shop.customers c on c.id = o.customer_id
    where o.status in ('new', 'paid');
comment on view reporting.open_orders is 'Orders that still need work';

grant select on all tables in schema shop to shop_reader;
grant select on reporting.open_orders to shop_reader;

reset role;
