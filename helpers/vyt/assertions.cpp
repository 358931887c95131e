/*
 * Supplies the SQL that installs the schema test and its assertion functions as one raw string
 * literal, so the returned view points at static storage that outlives every caller. Each function
 * is made with create or replace, and install in main wraps the whole text in one transaction.
 */
#include "assertions.hpp"

namespace vyt {

// Every assertion raises SQLSTATE P0004 (assert_failure) with a message that
// starts with the description, so a failing test reports what it checked.
std::string_view assertions_sql() {
    // Comparisons use "is distinct from", so assert_equal(null, null) passes, and "is not true"
    // makes a null condition fail assert_true. Failure messages show values through quote_literal,
    // with null spelled out. assert_row_count wraps the query as a subquery and counts its rows.
    // In assert_raises any error passes when no SQLSTATE is expected, and the last raise is
    // reached only when the statement succeeded. Each statement runs in a block with an exception
    // handler, so a failing statement's changes roll back with it.
    return R"SQL(
create schema if not exists test;

create or replace function test.fail(description text default null)
returns void language plpgsql as $vyt$
begin
	raise exception using errcode = 'P0004', message = coalesce(description, 'failed');
end
$vyt$;

create or replace function test.assert_true(condition boolean, description text default null)
returns void language plpgsql as $vyt$
begin
	if condition is not true then
		raise exception using errcode = 'P0004',
			message = format('%s: expected true, got %s', coalesce(description, 'assert_true'), coalesce(condition::text, 'null'));
	end if;
end
$vyt$;

create or replace function test.assert_false(condition boolean, description text default null)
returns void language plpgsql as $vyt$
begin
	if condition is not false then
		raise exception using errcode = 'P0004',
			message = format('%s: expected false, got %s', coalesce(description, 'assert_false'), coalesce(condition::text, 'null'));
	end if;
end
$vyt$;

create or replace function test.assert_equal(actual anycompatible, expected anycompatible, description text default null)
returns void language plpgsql as $vyt$
begin
	if actual is distinct from expected then
		raise exception using errcode = 'P0004',
			message = format('%s: expected %s, got %s', coalesce(description, 'assert_equal'),
				coalesce(quote_literal(expected), 'null'), coalesce(quote_literal(actual), 'null'));
	end if;
end
$vyt$;

create or replace function test.assert_not_equal(actual anycompatible, unexpected anycompatible, description text default null)
returns void language plpgsql as $vyt$
begin
	if actual is not distinct from unexpected then
		raise exception using errcode = 'P0004',
			message = format('%s: expected anything but %s', coalesce(description, 'assert_not_equal'),
				coalesce(quote_literal(unexpected), 'null'));
	end if;
end
$vyt$;

create or replace function test.assert_row_count(query text, expected bigint, description text default null)
returns void language plpgsql as $vyt$
declare
	"actual" bigint;
begin
	execute format('select count(*) from (%s) as counted', query) into "actual";
	if "actual" is distinct from expected then
		raise exception using errcode = 'P0004',
			message = format('%s: expected %s row(s), got %s', coalesce(description, 'assert_row_count'), expected, "actual");
	end if;
end
$vyt$;

create or replace function test.assert_raises(statement text, expected_sqlstate text default null, description text default null)
returns void language plpgsql as $vyt$
begin
	begin
		execute statement;
	exception when others then
		if expected_sqlstate is not null and sqlstate <> expected_sqlstate then
			raise exception using errcode = 'P0004',
				message = format('%s: expected SQLSTATE %s, got %s: %s', coalesce(description, 'assert_raises'),
					expected_sqlstate, sqlstate, sqlerrm);
		end if;
		return;
	end;
	raise exception using errcode = 'P0004',
		message = format('%s: expected an error, none was raised', coalesce(description, 'assert_raises'));
end
$vyt$;

create or replace function test.assert_no_error(statement text, description text default null)
returns void language plpgsql as $vyt$
declare
	"state" text;
	"message" text;
begin
	begin
		execute statement;
		return;
	exception when others then
		"state" := sqlstate;
		"message" := sqlerrm;
	end;
	raise exception using errcode = 'P0004',
		message = format('%s: unexpected error %s: %s', coalesce(description, 'assert_no_error'), "state", "message");
end
$vyt$;
)SQL";
}

}  // namespace vyt
