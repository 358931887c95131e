#pragma once
// Which repository objects a scratch build needs so that the server's own
// form of a few objects can be read back. Building the whole repository for
// a handful of differences costs as much as the repository is large; the
// server's form of an object depends only on its own statements, on what
// they name, on statements elsewhere that name it, and on the few kinds that
// shape every object without being named.

#include <optional>
#include <set>
#include <vector>

#include "model/object.hpp"

namespace kelm {

// The objects to build, in key order: `wanted` itself, every object whose
// text names one of them (unless it only creates indexes or adds foreign
// keys), the always-needed kinds (schemas, types, domains,
// collations, casts, operators, aggregates, text search objects, default
// privileges), and, transitively, every object those name that something
// can be built on. Names are matched as words of the text, in any schema,
// inside literals and bodies too, so the selection errs on the generous side;
// a build that still lacks something fails and the caller builds everything.
ObjectSet scratch_selection(const ObjectSet& repository, const std::set<ObjectKey>& wanted);

// The repository's objects whose server form may differ from what a former
// build gave, now that the `changed` objects' texts (or their live objects)
// changed and the `removed` ones left the repository: those themselves,
// the relation a changed or removed file is filed under, the relations a
// changed file's statements attach or detach as partitions or tie a
// sequence to (the statement-placement check refuses statements on any
// other), and, transitively, every object whose text, or live form in `live`,
// names an affected or removed one (a schema's or a role's name excepted:
// their own form shapes no object that names them). None when a change can
// reach objects without being named (default privileges, operators, casts,
// settings): then any object may build differently.
std::optional<std::set<ObjectKey>> forms_affected(const ObjectSet& repository, const ObjectSet& live,
                                                  const std::set<ObjectKey>& changed,
                                                  const std::vector<ObjectKey>& removed);

}  // namespace kelm
