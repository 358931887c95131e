create role "shop_reader"
	with nosuperuser nocreatedb nocreaterole inherit nologin noreplication nobypassrls;
