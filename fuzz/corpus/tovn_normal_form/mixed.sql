CREATE TABLE T (A INT); /* c */ SELECT 'x', $$B$$, :Var;
\set X 1
