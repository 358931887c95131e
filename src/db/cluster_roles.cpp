/*
 * Builds an inventory of the cluster's roles by running three catalog queries on one client: the
 * roles with their attributes, the other databases that use each role, and what each role holds
 * that no export shows. cluster_roles_from_rows turns the first query's rows into a map keyed by
 * role name. The other two queries only append to entries already in that map, so any name they
 * return that the first query did not is dropped. Their "distinct" and "order by 1, 2" keep each
 * appended list sorted and free of repeats.
 */
#include "db/cluster_roles.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "db/query.hpp"
#include "model/error.hpp"

namespace kelm {
namespace {

// Every attribute is cast to text, so the reader compares strings and parses the limit, and the
// validity timestamp collapses to whether one is set. The column order is the one
// cluster_roles_from_rows indexes: name 0, comment 1, seven flags 2 to 8, limit 9, expiry 10.
constexpr std::string_view kRolesSql = R"(
select r.rolname, pg_catalog.shobj_description(r.oid, 'pg_authid'), r.rolsuper::text, r.rolcreatedb::text,
        r.rolcreaterole::text, r.rolinherit::text, r.rolcanlogin::text, r.rolreplication::text,
        r.rolbypassrls::text, r.rolconnlimit::text, (r.rolvaliduntil is not null)::text
    from pg_catalog.pg_roles r
)";

// Which other databases of the cluster use each role: the shared
// dependencies recorded in them (ownership, privileges, policies), the
// rights on and ownership of the databases themselves, and, following
// memberships, the members of a role so used. Scratch databases that kelm
// builds to compare (named "<database>_kelm_<8 hex digits>") use what they
// copy only for the moment.
constexpr std::string_view kHeldUnexportedSql = R"(
with here as (
    select oid from pg_catalog.pg_database where datname = pg_catalog.current_database()
), held (role, what) as (
    select s.refobjid,
            case when s.classid = 'pg_catalog.pg_database'::pg_catalog.regclass
                 then case s.deptype when 'o' then 'this database, which it owns'
                                     else 'its privileges on this database' end
                 else pg_catalog.pg_describe_object(s.classid, s.objid, s.objsubid) end
        from pg_catalog.pg_shdepend s
        where s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
            and s.deptype in ('o', 'a')
            and ((s.dbid = 0 and ((s.classid = 'pg_catalog.pg_database'::pg_catalog.regclass
                                   and s.objid = (select oid from here))
                                  or s.classid = 'pg_catalog.pg_tablespace'::pg_catalog.regclass))
                 or (s.dbid = (select oid from here)
                     and (s.classid in ('pg_catalog.pg_publication'::pg_catalog.regclass,
                                        'pg_catalog.pg_subscription'::pg_catalog.regclass,
                                        'pg_catalog.pg_event_trigger'::pg_catalog.regclass,
                                        'pg_catalog.pg_largeobject'::pg_catalog.regclass,
                                        'pg_catalog.pg_foreign_data_wrapper'::pg_catalog.regclass,
                                        'pg_catalog.pg_foreign_server'::pg_catalog.regclass,
                                        'pg_catalog.pg_user_mapping'::pg_catalog.regclass,
                                        'pg_catalog.pg_language'::pg_catalog.regclass,
                                        'pg_catalog.pg_opclass'::pg_catalog.regclass,
                                        'pg_catalog.pg_opfamily'::pg_catalog.regclass)
                          or (s.classid = 'pg_catalog.pg_class'::pg_catalog.regclass
                              and exists (select 1 from pg_catalog.pg_class c
                                          where c.oid = s.objid and c.relkind = 'f')))))
    union
    select d.datdba, 'this database, which it owns' from pg_catalog.pg_database d where d.oid = (select oid from here)
)
select distinct r.rolname, h.what
    from held h
    join pg_catalog.pg_roles r on r.oid = h.role
    order by 1, 2
)";

// "used" starts from the direct uses outside scratch databases and adds each member of a role
// already used, repeating until no new pair appears. Its union drops duplicate pairs, so the
// recursion ends. A database named like "shop_kelm_0a1b2c3d" matches the pattern and counts as no
// use. Every branch of "direct" leaves out the current database.
constexpr std::string_view kRoleUseSql = R"(
with recursive direct (role, datname) as (
    select s.refobjid, d.datname
        from pg_catalog.pg_shdepend s
        join pg_catalog.pg_database d on d.oid = s.dbid
        where s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
            and d.datname <> pg_catalog.current_database()
    union all
    select s.refobjid, d.datname
        from pg_catalog.pg_shdepend s
        join pg_catalog.pg_database d on s.classid = 'pg_catalog.pg_database'::pg_catalog.regclass and d.oid = s.objid
        where s.dbid = 0
            and s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
            and d.datname <> pg_catalog.current_database()
    union all
    select d.datdba, d.datname from pg_catalog.pg_database d where d.datname <> pg_catalog.current_database()
    union all
    -- Settings of its own there: dropping it would lose them.
    select s.setrole, d.datname
        from pg_catalog.pg_db_role_setting s
        join pg_catalog.pg_database d on d.oid = s.setdatabase
        where s.setrole <> 0 and d.datname <> pg_catalog.current_database()
), used (role, datname) as (
    select role, datname from direct where datname !~ '_kelm_[0-9a-f]{8}$'
    union
    select m.member, u.datname from pg_catalog.pg_auth_members m join used u on u.role = m.roleid
)
select distinct r.rolname, u.datname
    from used u
    join pg_catalog.pg_roles r on r.oid = u.role
    order by 1, 2
)";

// Only the exact texts "true" and "false" are accepted, as a boolean cast to text gives. The error
// counts columns from 1, so index 2 is reported as column 3.
bool flag(const QueryRow& row, std::size_t i) {
    const std::string& text = column_text(row, i);
    if (text == "true") return true;
    if (text == "false") return false;
    throw Error(fmt::format("column {} of a role's row is neither true nor false: {}", i + 1, text));
}

}  // namespace

ClusterRoles cluster_roles_from_rows(const std::vector<QueryRow>& rows) {
    ClusterRoles roles;
    for (const QueryRow& row : rows) {
        // The width is checked before any column is read, so column_text is never asked for an
        // index past the row's end.
        if (row.size() != 11) throw Error(fmt::format("a row of the roles has {} column(s), not 11", row.size()));
        ClusterRole role;
        role.superuser = flag(row, 2);
        role.createdb = flag(row, 3);
        role.createrole = flag(row, 4);
        role.inherit = flag(row, 5);
        role.login = flag(row, 6);
        role.replication = flag(row, 7);
        role.bypassrls = flag(row, 8);
        const std::string& limit = column_text(row, 9);
        // The whole text must be consumed: "12x" stops at "x" and leaves end short of the text's
        // end, so it is rejected, like text with no digits.
        auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), role.connection_limit);
        if (ec != std::errc() || end != limit.data() + limit.size()) {
            throw Error(fmt::format("a role's connection limit is no number: {}", limit));
        }
        role.expires = flag(row, 10);
        // The comment is the one column read directly, because NULL (no comment) is allowed there
        // and becomes the empty string.
        role.comment = row[1].value_or("");
        // Assignment rather than insertion: a name repeated in the rows keeps the values of its
        // last row.
        roles[column_text(row, 0)] = std::move(role);
    }
    return roles;
}

// The role query must run first, because the later loops only look up names it returned.
ClusterRoles query_cluster_roles(DatabaseClient& client) {
    ClusterRoles roles = cluster_roles_from_rows(query_rows(client, kRolesSql, 11));
    for (const QueryRow& row : query_rows(client, kRoleUseSql, 2)) {
        auto it = roles.find(column_text(row, 0));
        // A role name missing from the first result is skipped rather than added with default
        // attributes.
        if (it != roles.end()) it->second.other_databases.push_back(column_text(row, 1));
    }
    for (const QueryRow& row : query_rows(client, kHeldUnexportedSql, 2)) {
        auto it = roles.find(column_text(row, 0));
        if (it != roles.end()) it->second.held_unexported.push_back(column_text(row, 1));
    }
    return roles;
}

}  // namespace kelm
