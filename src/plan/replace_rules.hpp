#pragma once
// Alterations of the kinds whose changes `create or replace` covers only in
// part: routines (an overload removed, or its signature or result changed),
// views (a column removed, renamed or retyped), materialized views (any
// change to the query) and trigger files (a trigger removed). Each plans the
// whole change, dropping and re-creating where nothing live depends on the
// object, or refuses with the reason.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/live_inventory.hpp"
#include "plan/forward_sql.hpp"

namespace kelm {

// The labels of the live objects that depend on `key`, leaving out the
// object's own rewrite rule (a view's "_RETURN" rule depends on the view).
std::vector<std::string> live_dependent_labels(const LiveDependencies& dependencies, const ObjectKey& key);

// "live objects depend on it: {labels}".
std::string depended_on_by(const std::vector<std::string>& labels);

// A routine file's text as a plan runs it: the server checks a SQL body when
// it is created, and the file's overloads come in the order of their
// arguments, not in the order they call each other, so a file of several is
// run with that check off (as pg_dump's output is) and the setting restored
// after. A file of one overload is its text.
std::string overloads_created_together(std::string_view text);

ForwardSql routine_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                              const LiveDependencies& dependencies);
ForwardSql view_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                           const LiveDependencies& dependencies, const ViewTypes& views = {});
ForwardSql materialized_view_alteration(const ObjectKey& key, std::string_view desired, std::string_view current,
                                        const LiveDependencies& dependencies);
ForwardSql trigger_alteration(const ObjectKey& key, std::string_view desired, std::string_view current);

// Whether `file` hangs off the relation `schema`.`name`, so that dropping the
// relation drops it too: an index or statistics object on it, or its trigger
// or rule file.
bool attached_to(const ObjectFile& file, std::string_view schema, std::string_view name);

// The relations (schema, name) that `file` hangs off, as attached_to decides.
std::vector<std::pair<std::string, std::string>> attached_relations(const ObjectFile& file);

// The privilege and comment changes that re-issuing the desired text leaves
// undone: revocations of live-only grants and removals of live-only comments,
// appended to `out`.
void undo_live_only_extras(std::string_view desired, std::string_view current, std::vector<std::string>& out);

}  // namespace kelm
