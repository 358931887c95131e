create index "orders_open_idx" on "shop"."orders" using "btree" ("placed_at") where ("status" = any (array['new'::"shop"."order_status", 'paid'::"shop"."order_status"]));
