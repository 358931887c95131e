create role "shop_owner"
	with nosuperuser nocreatedb nocreaterole inherit nologin noreplication nobypassrls;
