create view v as select 'a'
'b', "c  d" from t /* a /* b */ */;
