#include "verbs/held_by_cluster.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "compare/comparison.hpp"
#include "compare/roles.hpp"
#include "db/query.hpp"
#include "model/error.hpp"
#include "plan/statements.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

// A role the repository declares that this database does not use (so its
// export lacks it) but that the cluster holds just as declared: roles belong
// to the cluster, and there is nothing to do.
// `expiring_as_declared`: the roles whose VALID UNTIL the cluster's role has
// already, as the server reads both dates.
// The same holds for a role it uses, whose file spells the date otherwise
// than the export prints it.
bool held_by_cluster(const ObjectDifference& d, const TextOf& desired, const ClusterRoles& roles,
                     const std::set<std::string>& expiring_as_declared) {
    if (d.action == DiffAction::Drop || d.key.kind != ObjectKind::Role) return false;
    auto live = roles.find(d.key.name);
    if (live == roles.end()) return false;
    const auto declared = declared_role(*desired.at(d.key));
    if (!declared || declared->name != d.key.name) return false;
    const bool same_expiry = declared->valid_until ? expiring_as_declared.contains(d.key.name) : !live->second.expires;
    return same_expiry && declared->attributes == static_cast<const RoleAttributes&>(live->second) &&
           declared->comment == live->second.comment;
}

// Of the roles the repository declares with a VALID UNTIL and the cluster
// holds with one, those whose date is the same instant: the file spells it
// as people do ('2030-01-01', 'infinity'), the catalog as the server prints.
// A date the server cannot read matches none.
std::set<std::string> roles_expiring_as_declared(const DatabaseArguments& database, const ClusterRoles& roles,
                                                 const std::vector<ObjectDifference>& differences,
                                                 const TextOf& desired) {
    std::vector<std::string> names;
    std::vector<std::string> dates;
    for (const auto& d : differences) {
        if (d.action == DiffAction::Drop || d.key.kind != ObjectKind::Role) continue;
        auto live = roles.find(d.key.name);
        if (live == roles.end() || !live->second.expires) continue;
        const auto declared = declared_role(*desired.at(d.key));
        if (!declared || !declared->valid_until) continue;
        names.push_back(d.key.name);
        dates.push_back(*declared->valid_until);
    }
    std::set<std::string> out;
    if (names.empty()) return out;
    DatabaseClient client = connect_database(database);
    for (std::size_t i = 0; i < names.size(); ++i) {
        try {
            const ResultRows same = query_result(
                client, "select 1 from pg_catalog.pg_roles where rolname = $1 and rolvaliduntil = $2::timestamptz",
                {names[i], dates[i]});
            if (same.size() > 0) out.insert(names[i]);
        } catch (const Error&) {
            // Not a date: it matches nothing, and the plan says so.
        }
    }
    return out;
}

// The roles and members a GRANT of roles names, and whether with admin
// option; nothing for any other statement.
struct RoleGrant {
    std::vector<std::string> roles;
    std::vector<std::string> members;
    bool admin = false;
};

std::optional<RoleGrant> role_grant(std::string_view statement) {
    const auto parsed = try_parse_sql(statement);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_GRANT_ROLE_STMT || !node->grant_role_stmt->is_grant) {
        return std::nullopt;
    }
    const PgQuery__GrantRoleStmt& grant = *node->grant_role_stmt;
    RoleGrant out;
    out.admin = grant.admin_opt;
    for (std::size_t i = 0; i < grant.n_granted_roles; ++i) {
        const PgQuery__Node* role = grant.granted_roles[i];
        if (!role || role->node_case != PG_QUERY__NODE__NODE_ACCESS_PRIV || !role->access_priv->priv_name) {
            return std::nullopt;
        }
        out.roles.emplace_back(role->access_priv->priv_name);
    }
    for (std::size_t i = 0; i < grant.n_grantee_roles; ++i) {
        const PgQuery__Node* member = grant.grantee_roles[i];
        if (!member || member->node_case != PG_QUERY__NODE__NODE_ROLE_SPEC || !member->role_spec->rolename) {
            return std::nullopt;
        }
        out.members.emplace_back(member->role_spec->rolename);
    }
    return out;
}

// The export writes the memberships of the roles this database uses only,
// so a membership the repository declares between roles it does not use
// never shows live. One the cluster already holds is held, as a declared
// role the cluster holds is: it leaves the memberships file's text (and the
// difference goes when nothing else differs).
void settle_memberships_held_by_cluster(const DatabaseArguments& database, ObjectSet& desired, const ObjectSet& live,
                                        std::vector<ObjectDifference>& found) {
    const auto d = std::find_if(found.begin(), found.end(),
                                [](const ObjectDifference& x) { return x.key.kind == ObjectKind::RoleMemberships; });
    if (d == found.end() || d->action == DiffAction::Drop) return;
    const auto wanted = std::find_if(desired.begin(), desired.end(), [&](const ObjectFile& o) { return o.key == d->key; });
    const auto held = std::find_if(live.begin(), live.end(), [&](const ObjectFile& o) { return o.key == d->key; });
    if (wanted == desired.end()) return;
    const std::vector<std::string> statements = statement_texts(wanted->text);
    const std::vector<std::string> live_statements = held == live.end() ? std::vector<std::string>{}
                                                                        : statement_texts(held->text);
    auto among = [](const std::vector<std::string>& list, const std::string& statement) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return same_sql(x, statement); });
    };
    std::optional<DatabaseClient> client;
    auto in_cluster = [&](const RoleGrant& grant) {
        if (!client) client.emplace(connect_database(database));
        for (const auto& role : grant.roles) {
            for (const auto& member : grant.members) {
                const ResultRows rows = query_result(
                    *client,
                    "select 1 from pg_catalog.pg_auth_members m join pg_catalog.pg_roles r on r.oid = m.roleid "
                    "join pg_catalog.pg_roles u on u.oid = m.member where r.rolname = $1 and u.rolname = $2 and "
                    "m.admin_option = $3::boolean",
                    {role, member, grant.admin ? "true" : "false"});
                if (rows.size() == 0) return false;
            }
        }
        return true;
    };
    std::vector<std::string> kept;
    for (const auto& statement : statements) {
        if (!among(live_statements, statement)) {
            if (const auto grant = role_grant(statement); grant && in_cluster(*grant)) continue;
        }
        kept.push_back(statement);
    }
    if (kept.size() == statements.size()) return;
    const bool same = kept.size() == live_statements.size() &&
                      std::all_of(kept.begin(), kept.end(), [&](const std::string& x) { return among(live_statements, x); });
    if (same || (kept.empty() && held == live.end())) {
        if (held != live.end()) {
            wanted->text = held->text;
        } else {
            desired.erase(wanted);
        }
        found.erase(d);
    } else {
        wanted->text = fmt::format("{}\n", fmt::join(kept, "\n"));
    }
}

// Every role the statements of `text` name as a role: owners, grantees,
// grantors, policy roles, default-privilege roles, roles granted and their
// members. Nothing for text that does not parse.
void add_roles_named(std::string_view text, std::set<std::string>& out) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return;
    visit_messages(&parsed->tree().base, [&](const ProtobufCMessage& m) {
        if (m.descriptor == &pg_query__role_spec__descriptor) {
            const auto& role = reinterpret_cast<const PgQuery__RoleSpec&>(m);
            if (role.rolename) out.insert(role.rolename);
        } else if (m.descriptor == &pg_query__grant_role_stmt__descriptor) {
            const auto& grant = reinterpret_cast<const PgQuery__GrantRoleStmt&>(m);
            for (std::size_t i = 0; i < grant.n_granted_roles; ++i) {
                const PgQuery__Node* role = grant.granted_roles[i];
                if (role && role->node_case == PG_QUERY__NODE__NODE_ACCESS_PRIV && role->access_priv->priv_name) {
                    out.insert(role->access_priv->priv_name);
                }
            }
        }
    });
}

// A role the export shows that the repository does not declare, yet names
// (an owner, a grantee): no plan could drop it while the repository's
// objects need it, so it is taken as the cluster has it, as a declared role
// the cluster holds is. So is one that no verified repository declared.
// Returns the roles so taken. The role that runs kelm is always among them
// when the export shows it: it could not drop itself.
std::set<std::string> keep_undeclared_roles(ObjectSet& desired, const ObjectSet& live,
                                            const std::optional<std::set<std::string>>& declared_before,
                                            const std::optional<std::string>& running_role,
                                            std::vector<ObjectDifference>& found) {
    std::set<std::string> kept;
    std::set<std::string> dropped;
    for (const auto& d : found) {
        if (d.action == DiffAction::Drop && d.key.kind == ObjectKind::Role) dropped.insert(d.key.name);
    }
    if (dropped.empty()) return kept;
    std::set<std::string> named;
    for (const auto& object : desired) {
        if (object.key.kind != ObjectKind::Role) add_roles_named(object.text, named);
    }
    if (running_role) named.insert(*running_role);
    // Before any proof, a role the database uses only through a membership
    // or a setting of its own, which no object of it names, was never the
    // repository's either: a login made a member of a group it declares.
    std::set<std::string> used;
    if (!declared_before) {
        for (const auto& object : live) {
            if (object.key.kind != ObjectKind::Role && object.key.kind != ObjectKind::RoleMemberships &&
                object.key.kind != ObjectKind::Settings) {
                add_roles_named(object.text, used);
            }
        }
    }
    std::erase_if(found, [&](const ObjectDifference& d) {
        if (d.action != DiffAction::Drop || d.key.kind != ObjectKind::Role) return false;
        const bool outside = !declared_before ? !used.contains(d.key.name) : !declared_before->contains(d.key.name);
        if (!named.contains(d.key.name) && !outside) return false;
        const auto it = std::find_if(live.begin(), live.end(), [&](const ObjectFile& o) { return o.key == d.key; });
        if (it != live.end()) desired.push_back(*it);
        kept.insert(d.key.name);
        return true;
    });
    sort_object_set(desired);
    return kept;
}

// The role a settings statement sets for; none for any other statement.
std::optional<std::string> role_set_for(std::string_view statement) {
    const auto parsed = try_parse_sql(statement);
    const PgQuery__Node* node = parsed ? parsed->first_stmt() : nullptr;
    if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_ROLE_SET_STMT || !node->alter_role_set_stmt->role ||
        !node->alter_role_set_stmt->role->rolename) {
        return std::nullopt;
    }
    return std::string(node->alter_role_set_stmt->role->rolename);
}

// Whether a memberships or settings statement is about one of `roles`: a
// membership whose member it is, a setting of its own.
bool about_one_of(ObjectKind kind, const std::string& statement, const std::set<std::string>& roles) {
    if (kind == ObjectKind::Settings) {
        const auto role = role_set_for(statement);
        return role && roles.contains(*role);
    }
    const auto grant = role_grant(statement);
    return grant && std::any_of(grant->members.begin(), grant->members.end(),
                                [&](const std::string& member) { return roles.contains(member); });
}

// A role taken as the cluster has it keeps the memberships it is a member
// of and its settings, as the cluster has them: they are no more the
// repository's to revoke or reset than the role is to drop. The file's
// difference goes when nothing else differs.
void keep_statements_of(ObjectKind kind, const std::set<std::string>& kept, ObjectSet& desired, const ObjectSet& live,
                        std::vector<ObjectDifference>& found) {
    if (kept.empty()) return;
    const auto d = std::find_if(found.begin(), found.end(), [&](const ObjectDifference& x) { return x.key.kind == kind; });
    if (d == found.end() || d->action == DiffAction::Create) return;
    const auto held = std::find_if(live.begin(), live.end(), [&](const ObjectFile& o) { return o.key == d->key; });
    if (held == live.end()) return;
    auto wanted = std::find_if(desired.begin(), desired.end(), [&](const ObjectFile& o) { return o.key == d->key; });
    auto statements_of = [&](std::string_view text) {
        return statement_texts(statements_as_left(kind, text).value_or(std::string(text)));
    };
    std::vector<std::string> statements =
        wanted == desired.end() ? std::vector<std::string>{} : statements_of(wanted->text);
    const std::vector<std::string> live_statements = statements_of(held->text);
    auto among = [](const std::vector<std::string>& list, const std::string& statement) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return same_sql(x, statement); });
    };
    bool added = false;
    for (const auto& statement : live_statements) {
        if (among(statements, statement) || !about_one_of(kind, statement, kept)) continue;
        statements.push_back(statement);
        added = true;
    }
    if (!added) return;
    const bool same = statements.size() == live_statements.size() &&
                      std::all_of(statements.begin(), statements.end(),
                                  [&](const std::string& x) { return among(live_statements, x); });
    if (wanted == desired.end()) {
        desired.push_back(ObjectFile{d->key, std::string()});
        sort_object_set(desired);
        wanted = std::find_if(desired.begin(), desired.end(), [&](const ObjectFile& o) { return o.key == d->key; });
    }
    if (same) {
        wanted->text = held->text;
        found.erase(d);
    } else {
        wanted->text = fmt::format("{}\n", fmt::join(statements, "\n"));
        d->action = DiffAction::Alter;
        d->destructive = false;
    }
}

}  // namespace

void settle_held_by_cluster(const DatabaseArguments& database, const ClusterRoles& roles, ObjectSet& desired,
                            const ObjectSet& live, const std::optional<std::set<std::string>>& declared_before,
                            const std::optional<std::string>& running_role, std::vector<ObjectDifference>& found) {
    const TextOf texts = texts_of(desired);
    const std::set<std::string> expiring = roles_expiring_as_declared(database, roles, found, texts);
    std::set<ObjectKey> held;
    std::erase_if(found, [&](const ObjectDifference& d) {
        const bool is_held = held_by_cluster(d, texts, roles, expiring);
        if (is_held) held.insert(d.key);
        return is_held;
    });
    // A role the export shows is taken as it shows it, so that the planner
    // sees no difference; one it does not show leaves the planner's view.
    std::erase_if(desired, [&](ObjectFile& object) {
        if (!held.contains(object.key)) return false;
        const auto shown = std::find_if(live.begin(), live.end(), [&](const ObjectFile& o) { return o.key == object.key; });
        if (shown == live.end()) return true;
        object.text = shown->text;
        return false;
    });
    settle_memberships_held_by_cluster(database, desired, live, found);
    const std::set<std::string> kept = keep_undeclared_roles(desired, live, declared_before, running_role, found);
    keep_statements_of(ObjectKind::RoleMemberships, kept, desired, live, found);
    keep_statements_of(ObjectKind::Settings, kept, desired, live, found);
}

}  // namespace kelm
