/*
 * Reads PostgreSQL functions, procedures and aggregates from the catalog and turns each into the
 * SQL that recreates it, filed in ctx.tree under its schema, kind, name and identity arguments.
 * Routines take the server's own full definition from pg_get_functiondef, read in `parts` shares
 * by oid, and export_routines feeds every share through export_routine_rows. Aggregates are read
 * in one query and rebuilt option by option in export_aggregates, which writes an option only
 * where it differs from the default the code assumes. Each object's text is its create statement
 * followed by owner, comment and grant statements, and roles collects the roles those statements
 * name.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export_common.hpp"

namespace quarl {

// Declared here so export_routines can call it ahead of its definition.
void export_routine_rows(Ctx& ctx, const Rows& r);

// Reads one share of the routines of kinds 'f', 'p' and 'w' in user namespaces; share adds "oid %
// parts = part" when parts > 1, so with parts 4 and part 1 only oids 1, 5, 9 and so on are read.
// acl_json is given acldefault('f', proowner) along with proacl.
Read routines_read(int part, int parts) {
    // A body in standard SQL (begin atomic) is deparsed like a view.
    return lock_batches_read(
        fmt::format(R"(
            n.nspname, p.proname, p.prokind, p.proowner, pg_catalog.pg_get_functiondef(p.oid) as def,
            pg_catalog.pg_get_function_identity_arguments(p.oid) as ident,
            pg_catalog.obj_description(p.oid, 'pg_proc') as comment,
            {acl} as acl)",
                    fmt::arg("acl", acl_json("p.proacl", "pg_catalog.acldefault('f', p.proowner)"))),
        fmt::format(R"(
            pg_catalog.pg_proc p
                join pg_catalog.pg_namespace n on n.oid = p.pronamespace
            where p.prokind in ('f', 'p', 'w')
                and {user_namespace}
                and {not_member}{share})",
                    fmt::arg("user_namespace", user_namespace), fmt::arg("not_member", not_member("pg_proc", "p.oid")),
                    fmt::arg("share", share("p.oid", part, parts))),
        "p.oid", "functions", parts);
}

// Each element of rows is one share's result; they are exported one after another, and none
// depends on another.
void export_routines(Ctx& ctx, std::vector<Rows>& rows) {
    for (const auto& r : rows) export_routine_rows(ctx, r);
}

void export_routine_rows(Ctx& ctx, const Rows& r) {
    // Column positions are looked up by name once, not once per row.
    int nsp = r.column("nspname"), name = r.column("proname"), kind = r.column("prokind"),
        owner = r.column("proowner"), def = r.column("def"), ident = r.column("ident"), comment = r.column("comment"),
        acl = r.column("acl");
    for (int i = 0; i < r.size(); ++i) {
        // Only prokind 'p' counts as a procedure; 'f' and 'w' are both filed and written as
        // functions.
        bool proc = r.text(i, kind) == "p";
        ObjectKind k = proc ? ObjectKind::Procedure : ObjectKind::Function;
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, k, n)) continue;
        Roles roles;
        std::string word = proc ? "procedure" : "function";
        // The signature, e.g. s.add(integer, integer), names the exact overload for the owner,
        // comment and grant statements.
        std::string sig = fmt::format("{}({})", qualified_name(s, n), r.text(i, ident));
        std::string body = rtrim(r.text(i, def));
        // The server writes "CREATE OR REPLACE"; the tree holds plain creates.
        static const std::string replace = "CREATE OR REPLACE ";
        // rfind(replace, 0) == 0 is a prefix test: "CREATE OR REPLACE FUNCTION s.f()..." becomes
        // "create FUNCTION s.f()...", and a definition without that prefix is kept as it is.
        if (body.rfind(replace, 0) == 0) body = "create " + body.substr(replace.size());
        std::string text = body + ";\n";
        text += owner_statement(word, sig, r.oid(i, owner), ctx, roles);
        text += comment_statement(word + " " + sig, r, i, comment);
        // Grants on procedures are also written "on procedure ..." through word, and use the
        // function ACL type "f".
        acl_statements(text, r.text(i, acl), ctx, "", "on " + word + " " + sig, "f", "", roles);
        // The identity arguments are part of the key, so overloads sharing one name stay separate
        // entries.
        ctx.tree.add(s, k, n, str(r.text(i, ident)), text, roles);
    }
}

Read aggregates_read() {
    // Support functions and types whose oid is 0 come back null, so the export can test for their
    // absence; sortop comes back as a JSON [schema, operator name] pair.
    return query_read(
        fmt::format(R"(
            select n.nspname, p.proname, p.proowner, p.proparallel,
                pg_catalog.pg_get_function_arguments(p.oid) as args,
                pg_catalog.pg_get_function_identity_arguments(p.oid) as ident,
                pg_catalog.obj_description(p.oid, 'pg_proc') as comment,
                {acl} as acl,
                a.aggkind,
                a.aggtransfn::pg_catalog.regproc::text as sfunc,
                pg_catalog.format_type(a.aggtranstype, null) as stype,
                a.aggtransspace,
                case when a.aggfinalfn <> 0 then a.aggfinalfn::pg_catalog.regproc::text end as finalfunc,
                a.aggfinalextra, a.aggfinalmodify,
                case when a.aggcombinefn <> 0 then a.aggcombinefn::pg_catalog.regproc::text end as combinefunc,
                case when a.aggserialfn <> 0 then a.aggserialfn::pg_catalog.regproc::text end as serialfunc,
                case when a.aggdeserialfn <> 0 then a.aggdeserialfn::pg_catalog.regproc::text end as deserialfunc,
                a.agginitval,
                case when a.aggmtransfn <> 0 then a.aggmtransfn::pg_catalog.regproc::text end as msfunc,
                case when a.aggminvtransfn <> 0 then a.aggminvtransfn::pg_catalog.regproc::text end as minvfunc,
                case when a.aggmtranstype <> 0 then pg_catalog.format_type(a.aggmtranstype, null) end as mstype,
                a.aggmtransspace,
                case when a.aggmfinalfn <> 0 then a.aggmfinalfn::pg_catalog.regproc::text end as mfinalfunc,
                a.aggmfinalextra, a.aggmfinalmodify, a.aggminitval,
                case when a.aggsortop <> 0 then
                    (select pg_catalog.json_build_array(on_.nspname, o.oprname)
                     from pg_catalog.pg_operator o
                         join pg_catalog.pg_namespace on_ on on_.oid = o.oprnamespace
                     where o.oid = a.aggsortop)
                end as sortop
            from pg_catalog.pg_proc p
                join pg_catalog.pg_aggregate a on a.aggfnoid = p.oid
                join pg_catalog.pg_namespace n on n.oid = p.pronamespace
            where {user_namespace}
                and {not_member})",
                    fmt::arg("acl", acl_json("p.proacl", "pg_catalog.acldefault('f', p.proowner)")),
                    fmt::arg("user_namespace", user_namespace), fmt::arg("not_member", not_member("pg_proc", "p.oid"))),
        "aggregates");
}

void export_aggregates(Ctx& ctx, std::vector<Rows>& rows) {
    // Only the first result is used; rows.at throws std::out_of_range if rows is empty.
    const Rows& r = rows.at(0);
    auto col = [&](const char* c) { return r.column(c); };
    int nsp = col("nspname"), name = col("proname"), owner = col("proowner"), parallel = col("proparallel"),
        args = col("args"), ident = col("ident"), comment = col("comment"), acl = col("acl"), kind = col("aggkind"),
        sfunc = col("sfunc"), stype = col("stype"), sspace = col("aggtransspace"), finalfunc = col("finalfunc"),
        finalextra = col("aggfinalextra"), finalmodify = col("aggfinalmodify"), combine = col("combinefunc"),
        serial = col("serialfunc"), deserial = col("deserialfunc"), initval = col("agginitval"),
        msfunc = col("msfunc"), minvfunc = col("minvfunc"), mstype = col("mstype"), msspace = col("aggmtransspace"),
        mfinal = col("mfinalfunc"), mfinalextra = col("aggmfinalextra"), mfinalmodify = col("aggmfinalmodify"),
        minitval = col("aggminitval"), sortop = col("sortop");
    // Maps an aggfinalmodify or aggmfinalmodify code to its option word: 'r' gives read_only, 's'
    // shareable, any other value read_write.
    auto modify_word = [](std::string_view m) {
        return m == "r" ? "read_only" : m == "s" ? "shareable" : "read_write";
    };
    for (int i = 0; i < r.size(); ++i) {
        std::string s = str(r.text(i, nsp)), n = str(r.text(i, name));
        if (ctx.skip(s, ObjectKind::Aggregate, n)) continue;
        Roles roles;
        std::string argtext = str(r.text(i, args)), identtext = str(r.text(i, ident));
        std::string qn = qualified_name(s, n);
        // No identity arguments becomes "*", e.g. s.cnt(*), matching how the create statement
        // writes an aggregate over no arguments.
        std::string sig = fmt::format("{}({})", qn, identtext.empty() ? "*" : identtext);
        // Any aggkind other than 'n' (normal) counts as ordered-set for the finalfunc_modify
        // default below.
        bool ordered = r.text(i, kind) != "n";
        std::vector<std::string> items;
        items.push_back("sfunc = " + str(r.text(i, sfunc)));
        items.push_back("stype = " + str(r.text(i, stype)));
        // A transition space of 0 is left out; sfunc and stype above are always written.
        if (r.number(i, sspace) != 0) items.push_back(fmt::format("sspace = {}", r.text(i, sspace)));
        if (!r.null(i, finalfunc)) items.push_back("finalfunc = " + str(r.text(i, finalfunc)));
        if (r.flag(i, finalextra)) items.push_back("finalfunc_extra");
        // Written only when it differs from the default assumed here, 'w' for ordered aggregates
        // and 'r' otherwise; e.g. a normal aggregate with 's' gets "finalfunc_modify = shareable".
        if (r.text(i, finalmodify) != (ordered ? "w" : "r")) {
            items.push_back(std::string("finalfunc_modify = ") + modify_word(r.text(i, finalmodify)));
        }
        if (!r.null(i, combine)) items.push_back("combinefunc = " + str(r.text(i, combine)));
        if (!r.null(i, serial)) items.push_back("serialfunc = " + str(r.text(i, serial)));
        if (!r.null(i, deserial)) items.push_back("deserialfunc = " + str(r.text(i, deserial)));
        // agginitval is text, so it is written as a quoted literal.
        if (!r.null(i, initval)) items.push_back("initcond = " + quote_literal(r.text(i, initval)));
        // The moving-aggregate fields are looked at only when msfunc is set; otherwise none of the
        // m options are written.
        if (!r.null(i, msfunc)) {
            items.push_back("msfunc = " + str(r.text(i, msfunc)));
            if (!r.null(i, minvfunc)) items.push_back("minvfunc = " + str(r.text(i, minvfunc)));
            if (!r.null(i, mstype)) items.push_back("mstype = " + str(r.text(i, mstype)));
            if (r.number(i, msspace) != 0) items.push_back(fmt::format("msspace = {}", r.text(i, msspace)));
            if (!r.null(i, mfinal)) items.push_back("mfinalfunc = " + str(r.text(i, mfinal)));
            if (r.flag(i, mfinalextra)) items.push_back("mfinalfunc_extra");
            // The moving final function's default is 'r' whatever the aggregate's kind.
            if (r.text(i, mfinalmodify) != "r") {
                items.push_back(std::string("mfinalfunc_modify = ") + modify_word(r.text(i, mfinalmodify)));
            }
            if (!r.null(i, minitval)) items.push_back("minitcond = " + quote_literal(r.text(i, minitval)));
        }
        if (!r.null(i, sortop)) {
            // The operator's schema is quoted as an identifier; its name goes inside operator(...)
            // unquoted.
            json so = json::parse(r.text(i, sortop));
            items.push_back(fmt::format("sortop = operator({}.{})", quote_ident(so[0].get<std::string>()),
                                        so[1].get<std::string>()));
        }
        if (r.text(i, kind) == "h") items.push_back("hypothetical");
        // proparallel 's' and 'r' are written; any other value writes no parallel option.
        std::string_view par = r.text(i, parallel);
        if (par == "s") items.push_back("parallel = safe");
        if (par == "r") items.push_back("parallel = restricted");
        // The create statement uses the full argument text, while sig and the tree key use the
        // identity arguments.
        std::string text = fmt::format("create aggregate {}({}) (", qn, argtext.empty() ? "*" : argtext);
        // Options are comma-separated, each on its own line after a tab.
        for (size_t k = 0; k < items.size(); ++k) text += (k ? ",\n\t" : "\n\t") + items[k];
        text += "\n);\n";
        text += owner_statement("aggregate", sig, r.oid(i, owner), ctx, roles);
        text += comment_statement("aggregate " + sig, r, i, comment);
        // An aggregate's grants are written "on function" with ACL type "f".
        acl_statements(text, r.text(i, acl), ctx, "", "on function " + sig, "f", "", roles);
        // The key is identtext as read, so a no-argument aggregate is keyed by "" rather than "*".
        ctx.tree.add(s, ObjectKind::Aggregate, n, identtext, text, roles);
    }
}

}  // namespace quarl
