create table "shop"."orders" (
	"id" bigint not null generated always as identity,
	"customer_id" bigint not null,
	"status" "shop"."order_status" not null default 'new'::"shop"."order_status",
	"total" numeric(12,2) not null,
	"placed_at" timestamp with time zone not null default "now"(),
	constraint "orders_pkey" primary key ("id"),
	constraint "orders_total_check" check (("total" >= (0)::numeric))
);
comment on table "shop"."orders" is 'One order per checkout';
alter table "shop"."orders" owner to "shop_owner";
grant select on table "shop"."orders" to "shop_reader";
