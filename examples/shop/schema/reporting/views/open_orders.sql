create view "reporting"."open_orders" as
 select "o"."id",
    "c"."email",
    "o"."total",
    "o"."placed_at"
   from ("shop"."orders" "o"
     join "shop"."customers" "c" on (("c"."id" = "o"."customer_id")))
  where ("o"."status" = any (array['new'::"shop"."order_status", 'paid'::"shop"."order_status"]));
comment on view "reporting"."open_orders" is 'Orders that still need work';
alter view "reporting"."open_orders" owner to "shop_owner";
grant select on table "reporting"."open_orders" to "shop_reader";
