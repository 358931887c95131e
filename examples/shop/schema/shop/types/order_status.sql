create type "shop"."order_status" as enum (
	'new',
	'paid',
	'cancelled'
);
alter type "shop"."order_status" owner to "shop_owner";
