create schema if not exists "shop" authorization "shop_owner";
comment on schema "shop" is 'Orders and the customers who place them';
grant usage on schema "shop" to "shop_reader";
