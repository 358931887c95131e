-- Runs against the test database that kelm test builds from the schema tree
-- and the seeds; every test is rolled back.

-- test: the seeds load both customers
select test.assert_row_count('select * from shop.customers', 2);

-- test: an email needs an @ after its first character
select test.assert_raises($$insert into shop.customers (email, name) values ('@example.org', 'Nobody')$$, '23514');

-- test: an email belongs to one customer only
select test.assert_raises($$insert into shop.customers (email, name) values ('ada@example.org', 'Ada again')$$, '23505');
