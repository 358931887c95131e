ALTER USER st_app SET search_path = public, pg_catalog;
