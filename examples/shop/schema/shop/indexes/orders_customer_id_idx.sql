create index "orders_customer_id_idx" on "shop"."orders" using "btree" ("customer_id");
