-- Cluster-wide part of the fixture. ROLE_ is replaced by a prefix unique to
-- the test run, so concurrent tests never share roles.
create role "ROLE_owner" nologin;
create role "ROLE_app" nologin noinherit connection limit 5;
create role "ROLE_reader" nologin;
create role "ROLE_login" login valid until '2031-01-01 00:00:00+00';
comment on role "ROLE_owner" is 'owns the fixture''s objects';
grant "ROLE_reader" to "ROLE_app";
grant "ROLE_app" to "ROLE_login" with admin option;
grant pg_read_all_stats to "ROLE_login";
alter role "ROLE_app" set work_mem to '8MB';
alter role "ROLE_app" set search_path to 'app', '$user', 'public';
