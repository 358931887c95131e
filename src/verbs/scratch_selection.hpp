#pragma once
// Which repository objects a scratch build needs so that the server's own
// form of a few objects can be read back. Building the whole repository for
// a handful of differences costs as much as the repository is large; the
// server's form of an object depends only on its own statements, on what
// they name, on statements elsewhere that name it, and on the few kinds that
// shape every object without being named.

#include <set>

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

}  // namespace kelm
