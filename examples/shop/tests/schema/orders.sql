-- test: a customer's total leaves cancelled orders out
select test.assert_equal(
    shop.customer_total((select id from shop.customers where email = 'ada@example.org')),
    120.50::numeric);

-- test: open orders are the new and paid ones
select test.assert_row_count('select * from reporting.open_orders', 2);

-- test: a total cannot be negative
select test.assert_raises(
    $$insert into shop.orders (customer_id, total) select id, -1 from shop.customers limit 1$$, '23514');
