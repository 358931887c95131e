create table t (
	a int,
	b text default 'x  y'
);
comment on table t is 'a -- b';
