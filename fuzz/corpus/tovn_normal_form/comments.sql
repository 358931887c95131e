SELECT 1 /**//**/+/**/ AS A;
