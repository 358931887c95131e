#pragma once
// The three types through which the program sees a schema: the kinds of
// object, an object's identity, and one object with its definition text.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelm {

// The index is the kind's place in every ordering (object sets, differences,
// the fingerprint, planner tie-breaks); never reorder.
enum class ObjectKind : std::uint8_t {
    Role = 0,
    RoleMemberships,
    Schema,
    Type,
    Domain,
    Sequence,
    Table,
    Function,
    Procedure,
    View,
    MaterializedView,
    Aggregate,
    Operator,
    Cast,
    Collation,
    TextSearchDictionary,
    TextSearchConfiguration,
    Index,
    ForeignKey,
    Trigger,
    Policy,
    Rule,
    Statistics,
    DefaultPrivileges,
    Settings,
};

inline constexpr std::size_t kObjectKindCount = 25;

// Every kind in index order.
const std::array<ObjectKind, kObjectKindCount>& all_object_kinds();

constexpr std::uint8_t kind_index(ObjectKind k) { return static_cast<std::uint8_t>(k); }

// The kind's display name ("materialized view").
std::string_view object_kind_name(ObjectKind kind);

// Where the kind lives in a schema directory: exactly one of these is set.
// Per-schema kinds have a file ("schema.sql"), all others a directory ("tables").
std::optional<std::string_view> kind_directory(ObjectKind kind);
std::optional<std::string_view> kind_file(ObjectKind kind);
bool is_per_schema_kind(ObjectKind kind);

struct ObjectKey {
    std::string schema;
    ObjectKind kind{};
    std::string name;

    // schema, then kind index, then name; texts bytewise as unsigned bytes
    // (std::string's char_traits<char>::compare is memcmp, which is unsigned).
    friend std::strong_ordering operator<=>(const ObjectKey& a, const ObjectKey& b) {
        if (int c = a.schema.compare(b.schema); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        if (auto c = kind_index(a.kind) <=> kind_index(b.kind); c != 0) return c;
        int c = a.name.compare(b.name);
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    friend bool operator==(const ObjectKey&, const ObjectKey&) = default;
};

ObjectKey object_key(std::string_view schema, ObjectKind kind, std::string_view name);

// The human-readable form used in reports, errors, the fingerprint and the
// planner's refusals: `table "public"."orders"`, `role "app"`, `schema "s"`,
// `settings`. Quotes inside names are not doubled.
std::string display_object_key(const ObjectKey& key);

// The name a key is written by in SQL: a routine's without its argument
// list, a per-schema file's schema (a view into the key).
std::string_view written_name(const ObjectKey& key);

struct ObjectFile {
    ObjectKey key;
    std::string text;  // normalised definition
};

using ObjectSet = std::vector<ObjectFile>;

// Stable sort by key.
void sort_object_set(ObjectSet& set);

// Each object's text by its key, pointing into the set, which must outlive
// the map and not change while it is used.
using TextOf = std::map<ObjectKey, const std::string*>;
TextOf texts_of(const ObjectSet& set);

}  // namespace kelm

// A kind formats as its bare display name; width and alignment are ignored.
template <>
struct fmt::formatter<kelm::ObjectKind> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    template <class Ctx>
    auto format(kelm::ObjectKind k, Ctx& ctx) const {
        auto name = kelm::object_kind_name(k);
        return std::copy(name.begin(), name.end(), ctx.out());
    }
};
