create function "shop"."customer_total"("p_customer" bigint)
 returns numeric
 language "sql"
 stable
as $function$ select coalesce(sum(total), 0) from shop.orders where customer_id = p_customer and status <> 'cancelled' $function$;
alter function "shop"."customer_total"("p_customer" bigint) owner to "shop_owner";
