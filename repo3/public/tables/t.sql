CREATE TABLE t (id int);
GRANT SELECT ON t TO st_app;
