create function f() returns int language sql as $f$ select  1 -- x
 $f$;
