/*
 * Works out, statement by statement, which objects a schema-tree SQL file defines and which
 * statements a definition file may not hold, then checks that each statement stands in the file of
 * the object it defines. file_statements parses a text and hands each raw statement to
 * read_statement. read_statement dispatches on the node type to a read_* helper, which fills a
 * Reader with DefinedObject entries (candidate kinds, written name, optional relation) or with a
 * refusal; the result becomes one FileStatement. belongs_in matches such an object against a
 * file's ObjectKey, and home_path and defined_object_text word where it belongs instead.
 * check_statement_placement runs all of this over every file of an ObjectSet and gathers each
 * refused or misplaced statement into one thrown Error. Names stay as written: an unqualified name
 * carries no schema, and the file's own schema fills it in only when names are matched.
 */
#include "compare/file_statements.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "compare/moments.hpp"
#include "model/error.hpp"
#include "model/text.hpp"
#include "sql/sql.hpp"

namespace kelm {
namespace {

using Nodes = std::span<PgQuery__Node* const>;

// The pseudo-schema under which cluster-wide objects (roles, memberships, settings, default
// privileges without IN SCHEMA) are filed; it is no real schema.
constexpr std::string_view kGlobal = "pg_global";

// What ALTER TABLE, COMMENT ON TABLE and GRANT ON TABLE may name, sequences included; a
// function-local static built once and returned by reference, so every call shares the one vector.
const std::vector<ObjectKind>& relation_kinds() {
    static const std::vector<ObjectKind> kinds{ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView,
                                               ObjectKind::Sequence};
    return kinds;
}

// The kinds whose file may also hold an object tied to them by its relation (see belongs_in):
// tables, views and materialized views, but not sequences.
bool is_relation_kind(ObjectKind kind) {
    return kind == ObjectKind::Table || kind == ObjectKind::View || kind == ObjectKind::MaterializedView;
}

// The last names of a dotted list: [catalog.]schema.name, schema.name or name.
WrittenName written_name(const std::vector<std::string>& names) {
    WrittenName out;
    if (names.empty()) return out;
    // Only the last two names count: ["db", "app", "t"] gives schema app and name t, while ["t"]
    // gives name t and no schema, which later matching reads as the file's own schema.
    out.name = names.back();
    if (names.size() >= 2) out.schema = names[names.size() - 2];
    return out;
}

// For the defnames-style lists of CREATE and ALTER statements, which hold String nodes.
WrittenName written_name(Nodes nodes) { return written_name(string_node_texts(nodes)); }

WrittenName written_name(const PgQuery__RangeVar* range) {
    WrittenName out;
    if (!range) return out;
    if (range->relname) out.name = range->relname;
    // An empty schemaname is treated like none, so the file's schema applies when names are
    // matched.
    if (range->schemaname && *range->schemaname) out.schema = range->schemaname;
    return out;
}

// Names that a node of a COMMENT, GRANT or owner statement holds: a list of
// names, a type name, a routine with arguments or a plain string.
std::vector<std::string> names_of(const PgQuery__Node* node) {
    // Each case flattens its node to a dotted name list; any other node yields no names, which
    // written_name turns into an empty name.
    if (!node) return {};
    switch (node->node_case) {
        case PG_QUERY__NODE__NODE_LIST: return string_node_texts({node->list->items, node->list->n_items});
        case PG_QUERY__NODE__NODE_STRING: return {node->string->sval ? node->string->sval : ""};
        case PG_QUERY__NODE__NODE_TYPE_NAME: return string_node_texts({node->type_name->names, node->type_name->n_names});
        case PG_QUERY__NODE__NODE_OBJECT_WITH_ARGS:
            return string_node_texts({node->object_with_args->objname, node->object_with_args->n_objname});
        // A RangeVar gives [schema, relname] or just [relname]; its catalog is not kept.
        case PG_QUERY__NODE__NODE_RANGE_VAR: {
            std::vector<std::string> out;
            if (node->range_var->schemaname && *node->range_var->schemaname) out.push_back(node->range_var->schemaname);
            out.push_back(node->range_var->relname ? node->range_var->relname : "");
            return out;
        }
        default: return {};
    }
}

// The routine or operator name without its argument types.
std::vector<std::string> names_of_routine(const PgQuery__ObjectWithArgs* routine) {
    if (!routine) return {};
    return string_node_texts({routine->objname, routine->n_objname});
}

// Every object starts bound to one name; callers set any_name afterwards for casts, which have no
// name to match a file by.
DefinedObject defined(std::vector<ObjectKind> kinds, WrittenName name, std::optional<WrittenName> relation = {}) {
    return DefinedObject{std::move(kinds), std::move(name), std::move(relation), false};
}

// An object of a per-schema file (the schema itself, default privileges): it carries the schema
// and an empty name.
DefinedObject per_schema(ObjectKind kind, std::string schema) {
    return defined({kind}, WrittenName{std::move(schema), ""});
}

// An object of the cluster-wide pg_global tree: a role by its name, or a memberships or settings
// object with an empty name.
DefinedObject global(ObjectKind kind, std::string name = {}) {
    return defined({kind}, WrittenName{std::string(kGlobal), std::move(name)});
}

// Something living with relation `rel` that its own file keys by the
// relation's name (foreign keys, triggers, policies, rules).
DefinedObject keyed_by_relation(ObjectKind kind, const WrittenName& rel) { return defined({kind}, rel, rel); }

// A name list whose last element names a part of the object that the rest
// names (a column of a table, a trigger on a table): the rest.
WrittenName owner_of_part(const std::vector<std::string>& names) {
    // Fewer than two names have no owner and give an empty WrittenName; ["app", "t", "c"] gives
    // schema app and name t.
    if (names.size() < 2) return {};
    return written_name(std::vector<std::string>(names.begin(), names.end() - 1));
}

// Object types with no entry here yield nothing, which named_object passes on and its callers turn
// into a refusal.
std::optional<ObjectKind> kind_of_object_type(PgQuery__ObjectType type) {
    switch (type) {
        case PG_QUERY__OBJECT_TYPE__OBJECT_TABLE: return ObjectKind::Table;
        case PG_QUERY__OBJECT_TYPE__OBJECT_VIEW: return ObjectKind::View;
        case PG_QUERY__OBJECT_TYPE__OBJECT_MATVIEW: return ObjectKind::MaterializedView;
        case PG_QUERY__OBJECT_TYPE__OBJECT_SEQUENCE: return ObjectKind::Sequence;
        case PG_QUERY__OBJECT_TYPE__OBJECT_INDEX: return ObjectKind::Index;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TYPE: return ObjectKind::Type;
        case PG_QUERY__OBJECT_TYPE__OBJECT_DOMAIN: return ObjectKind::Domain;
        case PG_QUERY__OBJECT_TYPE__OBJECT_FUNCTION: return ObjectKind::Function;
        case PG_QUERY__OBJECT_TYPE__OBJECT_PROCEDURE: return ObjectKind::Procedure;
        case PG_QUERY__OBJECT_TYPE__OBJECT_AGGREGATE: return ObjectKind::Aggregate;
        case PG_QUERY__OBJECT_TYPE__OBJECT_OPERATOR: return ObjectKind::Operator;
        case PG_QUERY__OBJECT_TYPE__OBJECT_COLLATION: return ObjectKind::Collation;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TSDICTIONARY: return ObjectKind::TextSearchDictionary;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TSCONFIGURATION: return ObjectKind::TextSearchConfiguration;
        case PG_QUERY__OBJECT_TYPE__OBJECT_STATISTIC_EXT: return ObjectKind::Statistics;
        case PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA: return ObjectKind::Schema;
        case PG_QUERY__OBJECT_TYPE__OBJECT_ROLE: return ObjectKind::Role;
        default: return std::nullopt;
    }
}

// The kinds an object named with `type` may be: what ALTER TABLE, COMMENT ON
// TABLE and GRANT ... ON TABLE name may be any relation; a routine may be
// named as a function, a procedure or either.
std::vector<ObjectKind> kinds_named(PgQuery__ObjectType type, ObjectKind kind) {
    // A TABLE name may be any relation kind because the statement form does not say which: GRANT
    // SELECT ON TABLE app.v may name a view, which lives in a View file.
    if (type == PG_QUERY__OBJECT_TYPE__OBJECT_TABLE) return relation_kinds();
    if (type == PG_QUERY__OBJECT_TYPE__OBJECT_ROUTINE) return {ObjectKind::Function, ObjectKind::Procedure};
    // A function kind, as from COMMENT ON FUNCTION or GRANT ON FUNCTION, also accepts an
    // aggregate's file.
    if (kind == ObjectKind::Function) return {ObjectKind::Function, ObjectKind::Aggregate};
    return {kind};
}

// An object named by `names` as a statement on `type` names it, or nothing
// for object types the schema tree does not hold.
std::optional<DefinedObject> named_object(PgQuery__ObjectType type, const std::vector<std::string>& names) {
    // ROUTINE has no ObjectKind of its own, so it is handled before the kind lookup.
    if (type == PG_QUERY__OBJECT_TYPE__OBJECT_ROUTINE) {
        return defined(kinds_named(type, ObjectKind::Function), written_name(names));
    }
    const auto kind = kind_of_object_type(type);
    if (!kind) return std::nullopt;
    // Schemas and roles are named by their last name alone; an empty list gives an empty name
    // rather than failing.
    if (*kind == ObjectKind::Schema) return per_schema(ObjectKind::Schema, names.empty() ? "" : names.back());
    if (*kind == ObjectKind::Role) return global(ObjectKind::Role, names.empty() ? "" : names.back());
    return defined(kinds_named(type, *kind), written_name(names));
}

// Collects what one raw statement defines; CREATE SCHEMA with elements reads all of its element
// statements into the same Reader.
struct Reader {
    // Every object the statement touches, in the order it names them; one statement may add
    // several.
    std::vector<DefinedObject> objects;
    // The first reason the statement has no place in a definition file; once set, file_statements
    // keeps only this and drops the objects.
    std::optional<std::string> refusal;
    // Sequences that serial or identity columns of a CREATE TABLE make, so that the table's file
    // may also hold statements on them.
    std::vector<WrittenName> implicit_sequences;

    void add(DefinedObject object) { objects.push_back(std::move(object)); }
    // Later refusals never replace the first, so the message shown is the first problem the reader
    // met.
    void refuse(std::string why) {
        if (!refusal) refusal = std::move(why);
    }
};

bool serial_type(const PgQuery__TypeName* type) {
    // Only a one-part type name counts: a schema-qualified type name has several names and is
    // never taken for serial.
    if (!type || type->n_names != 1) return false;
    const auto names = string_node_texts({type->names, type->n_names});
    static const std::set<std::string> serials{"serial", "serial4", "bigserial", "serial8", "smallserial", "serial2"};
    return !names.empty() && serials.contains(names.back());
}

// The sequence of a serial or identity column: the one its SEQUENCE NAME
// gives, else the server's "table_column_seq" while that fits a name
// (a longer one is cut in a way this does not repeat).
std::optional<WrittenName> implicit_sequence(const WrittenName& table, const PgQuery__ColumnDef& column) {
    // A serial type already implies a sequence; an identity constraint below may imply one too and
    // may name it.
    bool implicit = serial_type(column.type_name);
    for (std::size_t i = 0; i < column.n_constraints; ++i) {
        const PgQuery__Node* node = column.constraints[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_CONSTRAINT ||
            node->constraint->contype != PG_QUERY__CONSTR_TYPE__CONSTR_IDENTITY) {
            continue;
        }
        implicit = true;
        // The SEQUENCE NAME of an identity column arrives as a sequence_name option; it wins over
        // the derived name and ends the search.
        for (std::size_t j = 0; j < node->constraint->n_options; ++j) {
            const PgQuery__Node* option = node->constraint->options[j];
            if (option && option->node_case == PG_QUERY__NODE__NODE_DEF_ELEM && option->def_elem->defname &&
                std::string_view(option->def_elem->defname) == "sequence_name") {
                WrittenName given = written_name(names_of(option->def_elem->arg));
                // An unqualified given name takes the table's written schema, which may itself be
                // absent.
                if (!given.schema) given.schema = table.schema;
                return given;
            }
        }
    }
    // Neither serial nor identity, or a column without a name: no sequence.
    if (!implicit || !column.colname) return std::nullopt;
    std::string name = table.name + "_" + column.colname + "_seq";
    // For example table orders and column id give orders_id_seq; 63 bytes is the server's limit on
    // identifier length.
    if (name.size() > 63) return std::nullopt;
    return WrittenName{table.schema, std::move(name)};
}

void read_create_table(const PgQuery__CreateStmt& create, Reader& out) {
    const WrittenName table = written_name(create.relation);
    out.add(defined({ObjectKind::Table}, table));
    for (std::size_t i = 0; i < create.n_table_elts; ++i) {
        const PgQuery__Node* element = create.table_elts[i];
        if (!element || element->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) continue;
        // Each serial or identity column may add one implicit sequence, which
        // check_statement_placement lets the table's file mention.
        if (auto sequence = implicit_sequence(table, *element->column_def)) {
            out.implicit_sequences.push_back(std::move(*sequence));
        }
        // moment_default reports a literal such as 'now' given as a column default; the message
        // offers now() for that literal and CURRENT_DATE for any other.
        if (const auto moment = moment_default(*element->column_def)) {
            out.refuse(fmt::format("the default of column {} is the literal '{}', which the server reads once, "
                                   "when the table is made, as a constant: no two builds agree on it; write "
                                   "{} instead",
                                   quote_ident(element->column_def->colname ? element->column_def->colname : ""),
                                   *moment, *moment == "now" ? "now()" : "CURRENT_DATE (plus or minus a day)"));
        }
    }
    // Foreign keys written inside the table are filed with the table's other
    // foreign keys: defined here, and in the table's own file.
    bool foreign = false;
    // Sets foreign once any FOREIGN constraint is seen, whether written as a table element or
    // inside a column definition; later nodes cannot clear it.
    auto look = [&](const PgQuery__Node* node) {
        foreign = foreign || (node && node->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
                              node->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN);
    };
    for (std::size_t i = 0; i < create.n_table_elts; ++i) {
        const PgQuery__Node* element = create.table_elts[i];
        look(element);
        if (element && element->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) {
            for (std::size_t j = 0; j < element->column_def->n_constraints; ++j) look(element->column_def->constraints[j]);
        }
    }
    // However many foreign keys the table writes, one ForeignKey object is recorded, named after
    // the table and with the table as its relation.
    if (foreign) out.add(keyed_by_relation(ObjectKind::ForeignKey, table));
}

// Each subcommand is sorted either into objects filed elsewhere (foreign keys, triggers, rules,
// indexes) or into a change of the relation itself; the relation is recorded at most once, however
// many subcommands touch it.
void read_alter_table(const PgQuery__AlterTableStmt& alter, Reader& out) {
    const WrittenName relation = written_name(alter.relation);
    const auto kind = kind_of_object_type(alter.objtype);
    // An object type with no ObjectKind falls back to any relation kind.
    std::vector<ObjectKind> kinds = kind ? kinds_named(alter.objtype, *kind) : relation_kinds();
    // An alteration whose object type is TYPE is kept with the type only.
    if (alter.objtype == PG_QUERY__OBJECT_TYPE__OBJECT_TYPE) kinds = {ObjectKind::Type};
    // Set by any subcommand that changes the relation's own definition; a statement made only of
    // trigger or rule switches adds no relation object.
    bool itself = false;
    for (std::size_t i = 0; i < alter.n_cmds; ++i) {
        const PgQuery__Node* node = alter.cmds[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) continue;
        const PgQuery__AlterTableCmd& cmd = *node->alter_table_cmd;
        const std::string name = cmd.name ? cmd.name : "";
        switch (cmd.subtype) {
            case PG_QUERY__ALTER_TABLE_TYPE__AT_AddConstraint:
                // ADD CONSTRAINT ... FOREIGN KEY goes with the foreign keys keyed by this
                // relation; any other constraint is the relation's own.
                if (cmd.def && cmd.def->node_case == PG_QUERY__NODE__NODE_CONSTRAINT &&
                    cmd.def->constraint->contype == PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN) {
                    out.add(keyed_by_relation(ObjectKind::ForeignKey, relation));
                } else {
                    itself = true;
                }
                break;
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysTrig:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaTrig:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig:
                // ENABLE and DISABLE TRIGGER are filed with the relation's triggers, not with the
                // relation.
                out.add(keyed_by_relation(ObjectKind::Trigger, relation));
                break;
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableRule:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableAlwaysRule:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableReplicaRule:
            case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableRule:
                out.add(keyed_by_relation(ObjectKind::Rule, relation));
                break;
            case PG_QUERY__ALTER_TABLE_TYPE__AT_AttachPartition:
                // An index made on each partition and attached by hand is no
                // object of its own once attached (the export writes the
                // partitioned table's index, which makes them all).
                if (alter.objtype == PG_QUERY__OBJECT_TYPE__OBJECT_INDEX) {
                    out.refuse("it attaches one index to another; create the index on the partitioned table, which "
                               "makes it on every partition");
                } else {
                    itself = true;
                }
                break;
            // CLUSTER ON names the index by cmd.name in the relation's schema, with the relation
            // attached, so the table's file may hold it too.
            case PG_QUERY__ALTER_TABLE_TYPE__AT_ClusterOn:
                // The mark of a standalone index is kept in the index's file.
                out.add(defined({ObjectKind::Index}, WrittenName{relation.schema, name}, relation));
                break;
            // REPLICA IDENTITY USING INDEX names an index and is filed like CLUSTER ON; the forms
            // without an index name change the relation itself.
            case PG_QUERY__ALTER_TABLE_TYPE__AT_ReplicaIdentity: {
                const PgQuery__Node* def = cmd.def;
                if (def && def->node_case == PG_QUERY__NODE__NODE_REPLICA_IDENTITY_STMT && def->replica_identity_stmt->name &&
                    *def->replica_identity_stmt->name) {
                    out.add(defined({ObjectKind::Index}, WrittenName{relation.schema, def->replica_identity_stmt->name},
                                    relation));
                } else {
                    itself = true;
                }
                break;
            }
            // Any other subcommand, such as column changes or options, counts as part of the
            // relation's own definition.
            default: itself = true;
        }
    }
    if (itself) out.add(defined(std::move(kinds), relation));
}

// A comment on a part of an object (column, constraint, trigger, policy, rule, domain constraint)
// is filed with the object that the part belongs to; anything else goes through named_object and
// is refused when no kind fits.
void read_comment(const PgQuery__CommentStmt& comment, Reader& out) {
    const std::vector<std::string> names = names_of(comment.object);
    switch (comment.objtype) {
        case PG_QUERY__OBJECT_TYPE__OBJECT_COLUMN: {
            // A column of a table, view or materialized view, or an attribute
            // of a composite type.
            std::vector<ObjectKind> kinds{ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView,
                                          ObjectKind::Type};
            // For ["app", "t", "c"] this records an object of any of these kinds named app.t.
            out.add(defined(std::move(kinds), owner_of_part(names)));
            return;
        }
        case PG_QUERY__OBJECT_TYPE__OBJECT_TABCONSTRAINT: {
            // A table constraint's comment may stand in the table's file or in its foreign-key
            // file, because the statement does not tell a foreign key from another constraint.
            const WrittenName table = owner_of_part(names);
            out.add(defined({ObjectKind::Table, ObjectKind::ForeignKey}, table, table));
            return;
        }
        case PG_QUERY__OBJECT_TYPE__OBJECT_TRIGGER: out.add(keyed_by_relation(ObjectKind::Trigger, owner_of_part(names))); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_POLICY: out.add(keyed_by_relation(ObjectKind::Policy, owner_of_part(names))); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_RULE: out.add(keyed_by_relation(ObjectKind::Rule, owner_of_part(names))); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_DOMCONSTRAINT: {
            // [domain type name, constraint name]
            if (comment.object && comment.object->node_case == PG_QUERY__NODE__NODE_LIST &&
                comment.object->list->n_items >= 1) {
                // The first list item is the domain's type name; the constraint name after it is
                // not needed to place the comment. A list of another shape adds nothing and
                // refuses nothing.
                out.add(defined({ObjectKind::Domain}, written_name(names_of(comment.object->list->items[0]))));
            }
            return;
        }
        case PG_QUERY__OBJECT_TYPE__OBJECT_CAST: {
            // A cast has no name here that a file could match, so any_name lets it fit any Cast
            // file.
            DefinedObject cast = defined({ObjectKind::Cast}, {});
            cast.any_name = true;
            out.add(std::move(cast));
            return;
        }
        default: break;
    }
    // Whole objects such as tables, functions, schemas and roles, by their written names.
    if (auto object = named_object(comment.objtype, names)) {
        out.add(std::move(*object));
    } else {
        out.refuse("it comments on an object the schema tree does not hold");
    }
}

// Each object of the statement is recorded on its own. A grant on two tables written in one
// table's file therefore has its second table reported by check_statement_placement.
void read_grant(const PgQuery__GrantStmt& grant, Reader& out) {
    if (grant.targtype == PG_QUERY__GRANT_TARGET_TYPE__ACL_TARGET_ALL_IN_SCHEMA) {
        out.refuse("it grants on every object of a schema at the moment it runs; grant in each object's file, or "
                   "declare default privileges");
        return;
    }
    for (std::size_t i = 0; i < grant.n_objects; ++i) {
        auto object = named_object(grant.objtype, names_of(grant.objects[i]));
        // The first object of a type the tree does not hold stops the reading; objects added
        // before it are dropped anyway once the refusal is set.
        if (!object) {
            out.refuse("it grants on an object the schema tree does not hold");
            return;
        }
        out.add(std::move(*object));
    }
}

void read_owner(const PgQuery__AlterOwnerStmt& owner, Reader& out) {
    std::vector<std::string> names;
    // Owner statements carry either a relation or an object node; both become one name list for
    // named_object.
    if (!owner.relation) {
        names = names_of(owner.object);
    } else {
        const WrittenName rel = written_name(owner.relation);
        if (rel.schema) names.push_back(*rel.schema);
        names.push_back(rel.name);
    }
    if (auto object = named_object(owner.object_type, names)) {
        out.add(std::move(*object));
    } else {
        out.refuse("it changes the owner of an object the schema tree does not hold");
    }
}

// An ALTER SEQUENCE that only ties the sequence to a column is kept with the
// column's table (as a serial column's is) or with the sequence.
void read_sequence(const PgQuery__RangeVar* sequence, Nodes options, Reader& out) {
    // The table that a bare OWNED BY names; OWNED BY NONE has a single name and leaves this empty.
    std::optional<WrittenName> owner;
    // An empty option list is not "only OWNED BY"; any other DefElem option clears the flag below.
    bool only_owned_by = !options.empty();
    for (const PgQuery__Node* node : options) {
        if (!node || node->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
        const PgQuery__DefElem& option = *node->def_elem;
        if (option.defname && std::string_view(option.defname) == "owned_by") {
            const std::vector<std::string> names = names_of(option.arg);
            if (names.size() >= 2) owner = owner_of_part(names);
        } else {
            only_owned_by = false;
        }
    }
    // Example: ALTER SEQUENCE app.s OWNED BY app.t.id records app.s with relation app.t, so it may
    // stand in the sequence's file or in table t's file; adding INCREMENT 2 drops the relation,
    // and only the sequence's file fits.
    out.add(defined({ObjectKind::Sequence}, written_name(sequence), only_owned_by ? owner : std::nullopt));
}

// Each schema of IN SCHEMA gives its own per-schema object, so a statement naming two schemas
// cannot fit both schemas' files at once.
void read_default_privileges(const PgQuery__AlterDefaultPrivilegesStmt& stmt, Reader& out) {
    bool in_schema = false;
    for (std::size_t i = 0; i < stmt.n_options; ++i) {
        const PgQuery__Node* node = stmt.options[i];
        if (!node || node->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) continue;
        const PgQuery__DefElem& option = *node->def_elem;
        if (!option.defname || std::string_view(option.defname) != "schemas") continue;
        for (const auto& schema : names_of(option.arg)) {
            out.add(per_schema(ObjectKind::DefaultPrivileges, schema));
            in_schema = true;
        }
    }
    // Without IN SCHEMA the statement goes to the cluster-wide default privileges under pg_global.
    if (!in_schema) out.add(per_schema(ObjectKind::DefaultPrivileges, std::string(kGlobal)));
}

// CREATE AGGREGATE, OPERATOR, TYPE, COLLATION and the text search objects share this statement
// node; its kind picks the ObjectKind.
void read_define(const PgQuery__DefineStmt& define, Reader& out) {
    const WrittenName name = written_name(Nodes{define.defnames, define.n_defnames});
    switch (define.kind) {
        case PG_QUERY__OBJECT_TYPE__OBJECT_AGGREGATE: out.add(defined({ObjectKind::Aggregate}, name)); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_OPERATOR: out.add(defined({ObjectKind::Operator}, name)); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TYPE: out.add(defined({ObjectKind::Type}, name)); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_COLLATION: out.add(defined({ObjectKind::Collation}, name)); return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TSDICTIONARY:
            out.add(defined({ObjectKind::TextSearchDictionary}, name));
            return;
        case PG_QUERY__OBJECT_TYPE__OBJECT_TSCONFIGURATION:
            out.add(defined({ObjectKind::TextSearchConfiguration}, name));
            return;
        // Any other kind of this statement node is refused.
        default: out.refuse("it defines an object the schema tree does not hold");
    }
}

// Dispatches one statement node to the reader for its type; statements a definition file may not
// hold are refused, with the reason to show.
void read_statement(const PgQuery__Node& node, Reader& out) {
    switch (node.node_case) {
        case PG_QUERY__NODE__NODE_CREATE_STMT: read_create_table(*node.create_stmt, out); return;
        case PG_QUERY__NODE__NODE_CREATE_TABLE_AS_STMT: {
            const PgQuery__CreateTableAsStmt& stmt = *node.create_table_as_stmt;
            // A CREATE TABLE AS without an INTO clause gives an empty name.
            const WrittenName name = written_name(stmt.into ? stmt.into->rel : nullptr);
            out.add(defined({stmt.objtype == PG_QUERY__OBJECT_TYPE__OBJECT_MATVIEW ? ObjectKind::MaterializedView
                                                                                 : ObjectKind::Table},
                            name));
            return;
        }
        case PG_QUERY__NODE__NODE_VIEW_STMT: out.add(defined({ObjectKind::View}, written_name(node.view_stmt->view))); return;
        case PG_QUERY__NODE__NODE_INDEX_STMT: {
            const WrittenName table = written_name(node.index_stmt->relation);
            out.add(defined({ObjectKind::Index},
                            WrittenName{table.schema, node.index_stmt->idxname ? node.index_stmt->idxname : ""}, table));
            // The index is recorded before the refusal, and the refusal then makes file_statements
            // drop it.
            if (node.index_stmt->concurrent) {
                out.refuse("it builds the index concurrently, which cannot run inside the transaction a plan runs "
                           "in; write CREATE INDEX (to spare a large table the lock, build it concurrently by hand "
                           "first: kelm then finds it in place)");
            }
            return;
        }
        case PG_QUERY__NODE__NODE_ALTER_TABLE_STMT: read_alter_table(*node.alter_table_stmt, out); return;
        // CREATE SEQUENCE reads its options like ALTER SEQUENCE; read_sequence has just added the
        // sequence, so objects.back() below is that sequence.
        case PG_QUERY__NODE__NODE_CREATE_SEQ_STMT:
            read_sequence(node.create_seq_stmt->sequence,
                          Nodes{node.create_seq_stmt->options, node.create_seq_stmt->n_options}, out);
            // CREATE defines the sequence itself, wherever an OWNED BY ties it.
            out.objects.back().relation.reset();
            return;
        case PG_QUERY__NODE__NODE_ALTER_SEQ_STMT:
            read_sequence(node.alter_seq_stmt->sequence,
                          Nodes{node.alter_seq_stmt->options, node.alter_seq_stmt->n_options}, out);
            return;
        case PG_QUERY__NODE__NODE_COMMENT_STMT: read_comment(*node.comment_stmt, out); return;
        case PG_QUERY__NODE__NODE_GRANT_STMT: read_grant(*node.grant_stmt, out); return;
        case PG_QUERY__NODE__NODE_ALTER_OWNER_STMT: read_owner(*node.alter_owner_stmt, out); return;
        case PG_QUERY__NODE__NODE_CREATE_FUNCTION_STMT: {
            const auto& f = *node.create_function_stmt;
            out.add(defined({f.is_procedure ? ObjectKind::Procedure : ObjectKind::Function},
                            written_name(Nodes{f.funcname, f.n_funcname})));
            return;
        }
        case PG_QUERY__NODE__NODE_ALTER_FUNCTION_STMT: {
            const auto& f = *node.alter_function_stmt;
            if (auto object = named_object(f.objtype, names_of_routine(f.func))) out.add(std::move(*object));
            return;
        }
        case PG_QUERY__NODE__NODE_CREATE_TRIG_STMT: {
            const WrittenName table = written_name(node.create_trig_stmt->relation);
            out.add(keyed_by_relation(ObjectKind::Trigger, table));
            return;
        }
        case PG_QUERY__NODE__NODE_CREATE_POLICY_STMT:
            out.add(keyed_by_relation(ObjectKind::Policy, written_name(node.create_policy_stmt->table)));
            return;
        case PG_QUERY__NODE__NODE_ALTER_POLICY_STMT:
            out.add(keyed_by_relation(ObjectKind::Policy, written_name(node.alter_policy_stmt->table)));
            return;
        case PG_QUERY__NODE__NODE_RULE_STMT:
            out.add(keyed_by_relation(ObjectKind::Rule, written_name(node.rule_stmt->relation)));
            return;
        case PG_QUERY__NODE__NODE_CREATE_STATS_STMT: {
            const auto& s = *node.create_stats_stmt;
            std::optional<WrittenName> table;
            // Statistics over exactly one relation may also stand in that relation's file; over
            // several relations they are kept under their own name only.
            if (s.n_relations == 1) table = WrittenName(written_name(names_of(s.relations[0])));
            WrittenName name = written_name(Nodes{s.defnames, s.n_defnames});
            out.add(defined({ObjectKind::Statistics}, std::move(name), std::move(table)));
            return;
        }
        case PG_QUERY__NODE__NODE_ALTER_STATS_STMT:
            out.add(defined({ObjectKind::Statistics},
                            written_name(Nodes{node.alter_stats_stmt->defnames, node.alter_stats_stmt->n_defnames})));
            return;
        case PG_QUERY__NODE__NODE_COMPOSITE_TYPE_STMT:
            out.add(defined({ObjectKind::Type}, written_name(node.composite_type_stmt->typevar)));
            return;
        case PG_QUERY__NODE__NODE_CREATE_ENUM_STMT:
            out.add(defined({ObjectKind::Type},
                            written_name(Nodes{node.create_enum_stmt->type_name, node.create_enum_stmt->n_type_name})));
            return;
        case PG_QUERY__NODE__NODE_CREATE_RANGE_STMT:
            out.add(defined({ObjectKind::Type},
                            written_name(Nodes{node.create_range_stmt->type_name, node.create_range_stmt->n_type_name})));
            return;
        case PG_QUERY__NODE__NODE_ALTER_ENUM_STMT:
            out.add(defined({ObjectKind::Type},
                            written_name(Nodes{node.alter_enum_stmt->type_name, node.alter_enum_stmt->n_type_name})));
            return;
        case PG_QUERY__NODE__NODE_ALTER_TYPE_STMT:
            out.add(defined({ObjectKind::Type},
                            written_name(Nodes{node.alter_type_stmt->type_name, node.alter_type_stmt->n_type_name})));
            return;
        case PG_QUERY__NODE__NODE_CREATE_DOMAIN_STMT:
            out.add(defined({ObjectKind::Domain},
                            written_name(Nodes{node.create_domain_stmt->domainname, node.create_domain_stmt->n_domainname})));
            return;
        case PG_QUERY__NODE__NODE_ALTER_DOMAIN_STMT:
            out.add(defined({ObjectKind::Domain},
                            written_name(Nodes{node.alter_domain_stmt->type_name, node.alter_domain_stmt->n_type_name})));
            return;
        case PG_QUERY__NODE__NODE_DEFINE_STMT: read_define(*node.define_stmt, out); return;
        case PG_QUERY__NODE__NODE_ALTER_OPERATOR_STMT:
            out.add(defined({ObjectKind::Operator}, written_name(names_of_routine(node.alter_operator_stmt->opername))));
            return;
        case PG_QUERY__NODE__NODE_ALTER_COLLATION_STMT:
            out.add(defined({ObjectKind::Collation},
                            written_name(Nodes{node.alter_collation_stmt->collname, node.alter_collation_stmt->n_collname})));
            return;
        case PG_QUERY__NODE__NODE_ALTER_TSDICTIONARY_STMT:
            out.add(defined({ObjectKind::TextSearchDictionary},
                            written_name(Nodes{node.alter_tsdictionary_stmt->dictname,
                                               node.alter_tsdictionary_stmt->n_dictname})));
            return;
        case PG_QUERY__NODE__NODE_ALTER_TSCONFIGURATION_STMT:
            out.add(defined({ObjectKind::TextSearchConfiguration},
                            written_name(Nodes{node.alter_tsconfiguration_stmt->cfgname,
                                               node.alter_tsconfiguration_stmt->n_cfgname})));
            return;
        case PG_QUERY__NODE__NODE_CREATE_CAST_STMT: {
            // As with COMMENT ON CAST, any Cast file may hold it.
            DefinedObject cast = defined({ObjectKind::Cast}, {});
            cast.any_name = true;
            out.add(std::move(cast));
            return;
        }
        case PG_QUERY__NODE__NODE_CREATE_SCHEMA_STMT: {
            const auto& s = *node.create_schema_stmt;
            std::string name = s.schemaname ? s.schemaname : "";
            // CREATE SCHEMA AUTHORIZATION r without a schema name names the schema after the role,
            // so the role name stands in.
            if (name.empty() && s.authrole && s.authrole->rolename) name = s.authrole->rolename;
            out.add(per_schema(ObjectKind::Schema, std::move(name)));
            // Element statements are read into the same Reader, so the whole statement must fit
            // every file they belong to, and one refused element refuses all of it.
            for (std::size_t i = 0; i < s.n_schema_elts; ++i) {
                if (s.schema_elts[i]) read_statement(*s.schema_elts[i], out);
            }
            return;
        }
        case PG_QUERY__NODE__NODE_CREATE_ROLE_STMT: {
            const auto& create = *node.create_role_stmt;
            const std::string role = create.role ? create.role : "";
            out.add(global(ObjectKind::Role, role));
            // IN ROLE, ROLE and ADMIN make memberships, which have a file of
            // their own.
            for (std::size_t i = 0; i < create.n_options; ++i) {
                const PgQuery__Node* option = create.options[i];
                if (option && option->node_case == PG_QUERY__NODE__NODE_DEF_ELEM && option->def_elem->defname) {
                    const std::string_view name = option->def_elem->defname;
                    // The parser's option names for IN ROLE, ROLE and ADMIN; one match adds the
                    // memberships object once and stops the scan.
                    if (name == "addroleto" || name == "rolemembers" || name == "adminmembers") {
                        out.add(global(ObjectKind::RoleMemberships));
                        break;
                    }
                }
            }
            // The server refuses these names; said here, before anything runs.
            if (role == "public" || role == "none" || role.starts_with("pg_")) {
                out.refuse(fmt::format("the server reserves the role name {} (\"public\", \"none\" and names "
                                       "beginning with \"pg_\")",
                                       quote_ident(role)));
            }
            return;
        }
        case PG_QUERY__NODE__NODE_ALTER_ROLE_STMT: {
            const auto* role = node.alter_role_stmt->role;
            // A role given without a rolename gives an empty role name.
            out.add(global(ObjectKind::Role, role && role->rolename ? role->rolename : ""));
            return;
        }
        case PG_QUERY__NODE__NODE_ALTER_ROLE_SET_STMT: {
            // Every ALTER ROLE ... SET is filed as cluster-wide settings, even when it is refused
            // below; the refusal then drops it.
            out.add(global(ObjectKind::Settings));
            const auto& alter = *node.alter_role_set_stmt;
            // No role means the statement applies to all roles, with or without IN DATABASE.
            if (!alter.role) {
                out.refuse(alter.database && *alter.database ? "it sets a setting for every role of a database; kelm sets the database's "
                                            "own settings from kelm.toml"
                                          : "it sets a setting for every role of every database of the cluster, "
                                            "which kelm does not manage");
            } else if (alter.role->roletype != PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CSTRING) {
                out.refuse("it names the role by who runs it; name the role");
            } else if (alter.setstmt && alter.setstmt->kind == PG_QUERY__VARIABLE_SET_KIND__VAR_SET_CURRENT) {
                // SET ... FROM CURRENT copies whatever value the running session has.
                out.refuse("it takes the value the session that runs it has; write the value");
            }
            return;
        }
        // A role grant or revoke adds the one memberships object, whatever roles it names.
        case PG_QUERY__NODE__NODE_GRANT_ROLE_STMT: out.add(global(ObjectKind::RoleMemberships)); return;
        case PG_QUERY__NODE__NODE_ALTER_DEFAULT_PRIVILEGES_STMT:
            read_default_privileges(*node.alter_default_privileges_stmt, out);
            return;
        case PG_QUERY__NODE__NODE_INSERT_STMT:
        case PG_QUERY__NODE__NODE_UPDATE_STMT:
        case PG_QUERY__NODE__NODE_DELETE_STMT:
        case PG_QUERY__NODE__NODE_MERGE_STMT:
        case PG_QUERY__NODE__NODE_COPY_STMT:
        case PG_QUERY__NODE__NODE_TRUNCATE_STMT:
            out.refuse("it changes rows, which a definition file does not hold; rows belong in the seeds, or in a "
                       "change script");
            return;
        case PG_QUERY__NODE__NODE_VARIABLE_SET_STMT:
            out.refuse("it changes the session for every statement after it, in this file and in the files built "
                       "after it; qualify names instead, or set it for the database in kelm.toml");
            return;
        case PG_QUERY__NODE__NODE_CREATE_EXTENSION_STMT:
            out.refuse("extensions are installed by config/preflight.sql, beside the schema tree");
            return;
        case PG_QUERY__NODE__NODE_RENAME_STMT:
        case PG_QUERY__NODE__NODE_ALTER_OBJECT_SCHEMA_STMT:
        case PG_QUERY__NODE__NODE_DROP_STMT:
            out.refuse("it renames, moves or drops an object; a file declares what exists, and such a change is a "
                       "change script");
            return;
        default:
            out.refuse("it defines nothing the schema tree holds (only definitions, and their comments, owners and "
                       "grants, belong in its files)");
    }
}

}  // namespace

// Returns nothing only when the whole text fails to parse; otherwise one FileStatement per
// non-empty raw statement, in the order of the file.
std::optional<std::vector<FileStatement>> file_statements(std::string_view text) {
    const auto parsed = try_parse_sql(text);
    if (!parsed) return std::nullopt;
    std::vector<FileStatement> out;
    // A check on the text first; the scan of the parse tree for date and time columns runs only
    // when that check passes.
    const bool moments = mentions_a_moment(text);
    const std::set<std::string> moment_columns = moments ? date_time_columns(*parsed) : std::set<std::string>{};
    for (const PgQuery__RawStmt* raw : parsed->stmts()) {
        if (!raw || !raw->stmt) continue;
        // A negative location counts as the start; the clamp keeps substr within the text.
        const std::size_t start = std::min<std::size_t>(raw->stmt_location < 0 ? 0 : raw->stmt_location, text.size());
        // A length of zero means that the statement runs to the end of the text.
        const std::size_t length = raw->stmt_len > 0 ? static_cast<std::size_t>(raw->stmt_len) : text.size() - start;
        Reader reader;
        read_statement(*raw->stmt, reader);
        // Only statements not yet refused are checked, so the first reason found stays the one
        // shown.
        if (moments && !reader.refusal) {
            if (const auto moment = moment_read_once(*raw->stmt, moment_columns)) {
                reader.refuse(fmt::format("it holds the literal '{}' as a date or time, which the server reads once, "
                                          "when it reads the statement, as a constant: no two builds agree on it; "
                                          "write {} instead",
                                          *moment, *moment == "now" ? "now()" : "CURRENT_DATE (plus or minus a day)"));
            }
        }
        FileStatement statement;
        statement.text = std::string(trim_white_space(text.substr(start, length)));
        // A refused statement keeps only its reason, so objects it would define are never reported
        // as misplaced.
        if (reader.refusal) {
            statement.not_a_definition = std::move(reader.refusal);
        } else {
            statement.objects = std::move(reader.objects);
            statement.implicit_sequences = std::move(reader.implicit_sequences);
        }
        // ALTER ROLE ... IN DATABASE d SET keeps d for the database check in
        // check_statement_placement.
        if (raw->stmt->node_case == PG_QUERY__NODE__NODE_ALTER_ROLE_SET_STMT) {
            const char* database = raw->stmt->alter_role_set_stmt->database;
            if (database && *database) statement.setting_database = database;
        }
        out.push_back(std::move(statement));
    }
    return out;
}

// An object fits a file when the file's kind is one of its kinds and the name matches (or any_name
// is set), or when it is tied to a relation and the file is that relation's. An absent schema fits
// any schema: an object written as t fits a file for t in any schema.
bool belongs_in(const DefinedObject& object, const ObjectKey& file) {
    auto schema_fits = [&](const std::optional<std::string>& schema) { return !schema || *schema == file.schema; };
    if (std::find(object.kinds.begin(), object.kinds.end(), file.kind) != object.kinds.end()) {
        if (object.any_name) return true;
        if (object.object.name == file.name && schema_fits(object.object.schema)) return true;
    }
    // The relation path: an index app.i on app.t fits table app.t's file, while a Sequence file
    // never takes an object this way.
    return object.relation && is_relation_kind(file.kind) && object.relation->name == file.name &&
           schema_fits(object.relation->schema);
}

std::string object_file_path(const ObjectKey& key) {
    // Kinds with one fixed file per schema (kind_file) ignore the name; other kinds get one file
    // per object, with "?" when the kind has no directory.
    if (auto file = kind_file(key.kind)) return fmt::format("{}/{}", key.schema, *file);
    return fmt::format("{}/{}/{}.sql", key.schema, kind_directory(key.kind).value_or("?"), key.name);
}

// The path of the file where an object belongs, for error lines; the first of its possible kinds
// is the one used.
std::string home_path(const DefinedObject& object, const ObjectKey& file) {
    const ObjectKind kind = object.kinds.front();
    // An object with an empty name but a relation is sent to the relation's file, shown as a
    // table's, unless its kind is per-schema. For example CREATE INDEX ON app.t (c) records an
    // index with an empty name and relation app.t.
    const WrittenName& name = object.object.name.empty() && object.relation && !is_per_schema_kind(kind)
                                  ? *object.relation
                                  : object.object;
    // The address comparison tells which of the two names the choice above took.
    const ObjectKind shown = &name == &object.object ? kind : ObjectKind::Table;
    // A name without a schema takes the schema of the file it was found in.
    return object_file_path(ObjectKey{name.schema.value_or(file.schema), shown, name.name});
}

// "table app.t"; a per-schema file's object by its schema ("default
// privileges in schema app", "schema app"), a database-wide one by its kind.
std::string defined_object_text(const DefinedObject& object) {
    // As in home_path, the first possible kind is the one named.
    const ObjectKind kind = object.kinds.front();
    const WrittenName& name = object.object;
    if (!name.name.empty()) {
        return fmt::format("{} {}", object_kind_name(kind),
                           name.schema ? fmt::format("{}.{}", *name.schema, name.name) : name.name);
    }
    // Cluster-wide objects with an empty name, such as settings or role memberships, are named by
    // their kind alone.
    if (!name.schema || *name.schema == kGlobal) return std::string(object_kind_name(kind));
    if (kind == ObjectKind::Schema) return fmt::format("schema {}", *name.schema);
    return fmt::format("{} in schema {}", object_kind_name(kind), *name.schema);
}

// Reads every file and collects a line for each refused statement, for each role setting aimed at
// another database, and, per statement, for the first object that belongs in another file. It
// throws one Error listing them all, or returns when there are none; files that do not parse add
// no line.
void check_statement_placement(const ObjectSet& files, const std::optional<std::string>& database) {
    std::vector<std::string> lines;
    for (const ObjectFile& file : files) {
        const auto statements = file_statements(file.text);
        if (!statements) continue;
        std::vector<WrittenName> implicit;
        // Only a table file's columns make sequences, so only there do statements on those
        // sequences count as being at home.
        if (file.key.kind == ObjectKind::Table) {
            for (const FileStatement& statement : *statements) {
                for (const auto& sequence : statement.implicit_sequences) implicit.push_back(sequence);
            }
        }
        // What the file's own statements create beside its object (an index
        // in its table's file): a comment or owner of it belongs there too.
        std::vector<DefinedObject> attached;
        for (const FileStatement& statement : *statements) {
            for (const DefinedObject& object : statement.objects) {
                // Objects with a name of their own and a relation that fit this file, such as an
                // index in its table's file; later statements on them, like comments or owners,
                // may then stand here too.
                if (object.relation && !object.object.name.empty() && belongs_in(object, file.key)) {
                    attached.push_back(object);
                }
            }
        }
        // A missing schema reads as the file's own schema: in a file under app, t and app.t match.
        auto same_name = [&](const WrittenName& a, const WrittenName& b) {
            return a.name == b.name && a.schema.value_or(file.key.schema) == b.schema.value_or(file.key.schema);
        };
        // A statement on a sequence the table's own columns make, or on
        // what the file creates with its object.
        auto made_here = [&](const DefinedObject& object) {
            // For example, GRANT USAGE ON SEQUENCE app.orders_id_seq in the file of table
            // app.orders, whose id column is serial, counts as made here.
            const bool sequence =
                std::find(object.kinds.begin(), object.kinds.end(), ObjectKind::Sequence) != object.kinds.end();
            if (sequence && std::any_of(implicit.begin(), implicit.end(),
                                        [&](const WrittenName& s) { return same_name(s, object.object); })) {
                return true;
            }
            // Otherwise the name must match an attached object, and the two must share at least
            // one kind.
            return std::any_of(attached.begin(), attached.end(), [&](const DefinedObject& made) {
                return same_name(made.object, object.object) &&
                       std::any_of(object.kinds.begin(), object.kinds.end(), [&](ObjectKind kind) {
                           return std::find(made.kinds.begin(), made.kinds.end(), kind) != made.kinds.end();
                       });
            });
        };
        for (const FileStatement& statement : *statements) {
            // Whitespace is collapsed before cutting, so the statement shows as one line.
            const std::string head = collapse_whitespace(statement.text);
            // Texts over 80 bytes show their first 77 bytes plus "...", 80 in all; the loop backs
            // off to a character boundary.
            std::size_t cut = 77;
            while (cut > 0 && !is_char_boundary(head, cut)) --cut;  // never half a character
            const std::string shown = head.size() > 80 ? head.substr(0, cut) + "..." : head;
            if (statement.not_a_definition) {
                lines.push_back(fmt::format("  {}: {} \u2014 {}", object_file_path(file.key), shown,
                                            *statement.not_a_definition));
                continue;
            }
            // Checked only when a database is known; a setting without IN DATABASE passes.
            if (database && statement.setting_database && *statement.setting_database != *database) {
                lines.push_back(fmt::format("  {}: {} \u2014 it sets the role's setting in database {}, not in {}, "
                                            "which kelm deploys to; each database's repository declares its own",
                                            object_file_path(file.key), shown, quote_ident(*statement.setting_database),
                                            quote_ident(*database)));
                continue;
            }
            // At most one line per statement: the first object that neither belongs in the file
            // nor was made here is reported, and the rest go unchecked.
            for (const DefinedObject& object : statement.objects) {
                if (belongs_in(object, file.key) || made_here(object)) continue;
                lines.push_back(fmt::format("  {}: {} \u2014 defines {}, which belongs in {}", object_file_path(file.key),
                                            shown, defined_object_text(object), home_path(object, file.key)));
                break;
            }
        }
    }
    // Every problem of every file is collected before the one throw, so a single run reports them
    // all.
    if (lines.empty()) return;
    throw Error(fmt::format("refusing to read the repository: {} statement(s) cannot stand where they are, each "
                            "for the reason after it:\n{}",
                            lines.size(), fmt::join(lines, "\n")));
}

}  // namespace kelm
