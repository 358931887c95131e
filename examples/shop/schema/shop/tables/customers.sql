create table "shop"."customers" (
	"id" bigint not null generated always as identity,
	"email" "text" not null,
	"name" "text" not null,
	"created_at" timestamp with time zone not null default "now"(),
	constraint "customers_email_check" check ((position(('@'::"text") in ("email")) > 1)),
	constraint "customers_email_key" unique ("email"),
	constraint "customers_pkey" primary key ("id")
);
comment on table "shop"."customers" is 'People and companies that place orders';
comment on column "shop"."customers"."email" is 'Login and contact address';
alter table "shop"."customers" owner to "shop_owner";
grant select on table "shop"."customers" to "shop_reader";
