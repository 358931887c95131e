// Reading a large schema tree and diffing it: a generated tree of 50,000
// object files, read and compared with itself (texts byte-equal, nothing
// parsed) and with a copy in which 1% of the files differ only in layout and
// keyword case (those are parsed and deparsed, and must still compare equal).
// A plain list-and-read pass over the same files is the file-system baseline
// that the reader is measured against.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "compare/diff.hpp"
#include "model/tree.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kelm;

// Layout of the generated tree: kSchemas directories, each with one subdirectory per entry of
// kKindDirs holding kPerKind object files. kFiles counts only those object files, not the
// schema.sql written in each schema directory, so the walks below also read ten files that the
// item counts leave out.
constexpr int kSchemas = 10;
constexpr int kPerKind = 1000;
// The order here must match the case numbers in definition and the prefix array in write_tree:
// index 0 is tables, 1 views, 2 functions, 3 indexes, 4 sequences.
const char* const kKindDirs[] = {"tables", "views", "functions", "indexes", "sequences"};
constexpr int kFiles = kSchemas * kPerKind * 5;  // 50,000

// One object's definition; `variant` rewrites layout and keyword case only.
std::string definition(int kind, int i, bool variant) {
    // kind 0 to 3 pick a table, view, function or index; every other value, 4 included, falls to
    // the sequence text.
    switch (kind) {
        case 0:
            // The table variant packs the columns onto two lines and spells unquoted names in
            // mixed case, which fold to the same lower-case names, while the comment literal stays
            // byte-identical because case inside a literal would change its value.
            return variant ? fmt::format(
                                 "CREATE TABLE t_{0} (ID BIGINT PRIMARY KEY, Name TEXT NOT NULL,\n"
                                 "\tAmount NUMERIC(10, 2) DEFAULT 0, Created_At TIMESTAMPTZ NOT NULL DEFAULT NOW());\n"
                                 "COMMENT ON COLUMN t_{0}.name IS 'name of item {0}';\n",
                                 i)
                           : fmt::format(
                                 "create table t_{0} (\n"
                                 "    id bigint primary key,\n"
                                 "    name text not null,\n"
                                 "    amount numeric(10,2) default 0,\n"
                                 "    created_at timestamptz not null default now()\n"
                                 ");\n"
                                 "\n"
                                 "comment on column t_{0}.name is 'name of item {0}';\n",
                                 i);
        case 1:
            // The view variant puts the whole query on one line, where the original breaks it
            // before each clause.
            return variant ? fmt::format("CREATE VIEW v_{0} AS SELECT id, name FROM t_{0} WHERE amount > {0};\n", i)
                           : fmt::format("create view v_{0} as\nselect id, name\nfrom t_{0}\nwhere amount > {0};\n", i);
        case 2:
            return variant ? fmt::format("CREATE FUNCTION f_{0}(a INTEGER) RETURNS INTEGER LANGUAGE SQL AS $$ select a + {0} $$;\n", i)
                           : fmt::format("create function f_{0}(a integer)\nreturns integer\nlanguage sql\nas $$ select a + {0} $$;\n", i);
        case 3:
            return variant ? fmt::format("CREATE INDEX i_{0}\n  ON t_{0} (name, created_at);\n", i)
                           : fmt::format("create index i_{0} on t_{0} (name, created_at);\n", i);
        // The sequence variant spreads its options over tab-indented lines; the original keeps
        // them on one line.
        default:
            return variant ? fmt::format("CREATE SEQUENCE s_{0}\n\tSTART WITH {0}\n\tINCREMENT BY 1;\n", i)
                           : fmt::format("create sequence s_{0} start with {0} increment by 1;\n", i);
    }
}

void write_tree(const fs::path& root, bool with_variants) {
    // n numbers the object files across all schemas and kinds in write order, so n % 100 == 0
    // marks every hundredth file: 500 of the 50,000, starting with schema_0/tables/t_0.sql at n =
    // 0.
    int n = 0;
    for (int s = 0; s < kSchemas; ++s) {
        const fs::path schema = root / fmt::format("schema_{}", s);
        fs::create_directories(schema);
        // schema.sql is identical in both trees and is never a variant.
        std::ofstream(schema / "schema.sql") << fmt::format("create schema schema_{};\n", s);
        for (int k = 0; k < 5; ++k) {
            const fs::path dir = schema / kKindDirs[k];
            fs::create_directories(dir);
            // n advances together with i, so it keeps counting across the kind and schema loops
            // instead of restarting.
            for (int i = 0; i < kPerKind; ++i, ++n) {
                const char* prefix[] = {"t", "v", "f", "i", "s"};
                // The ofstream is a temporary, so each file is flushed and closed at the end of
                // this statement, before the next one is opened.
                std::ofstream(dir / fmt::format("{}_{}.sql", prefix[k], i)) << definition(k, i, with_variants && n % 100 == 0);
            }
        }
    }
}

// The two generated trees, removed at exit.
struct Trees {
    fs::path base;
    fs::path original;
    fs::path variant;

    // mkdtemp creates a uniquely named directory and writes its name into tmpl; both trees live
    // under it, so one remove_all clears them.
    Trees() {
        std::string tmpl = (fs::temp_directory_path() / "kelm-bench.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        base = tmpl;
        original = base / "original";
        variant = base / "variant";
        // About 100,000 files are written here, once per process, on the first call to trees().
        write_tree(original, false);
        write_tree(variant, true);
    }
    ~Trees() {
        // The error_code overload keeps a failed removal from throwing out of a destructor that
        // runs at exit.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

const Trees& trees() {
    // A function-local static, so the trees are built lazily by whichever benchmark runs first and
    // shared by all the others.
    static const Trees t;
    return t;
}

// The least any reader must do: list every directory, stat and read every file.
std::size_t raw_read(const fs::path& dir) {
    // Walks the tree recursively and returns the total bytes read, giving DoNotOptimize a result
    // that depends on every read.
    std::size_t bytes = 0;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened adds nothing rather than failing the run.
    if (!d) return 0;
    char buf[8192];
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / name;
        struct stat st;
        // stat follows symbolic links; an entry that cannot be examined is skipped.
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            bytes += raw_read(p);
        } else {
            int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            // Reads in 8 KiB chunks until read returns 0 at end of file or -1 on error; a file
            // that fails to open contributes 0 bytes.
            for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
            if (fd >= 0) close(fd);
        }
    }
    closedir(d);
    return bytes;
}

void BM_RawListAndRead(benchmark::State& state) {
    const fs::path& root = trees().original;
    for (auto _ : state) benchmark::DoNotOptimize(raw_read(root));
    // Counted as kFiles items so the per-file rate matches the reader benchmarks, although the ten
    // schema.sql files are read too.
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_RawListAndRead)->Unit(benchmark::kMillisecond);

void BM_ReadSchemaTree(benchmark::State& state) {
    const fs::path& root = trees().original;
    std::size_t objects = 0;
    for (auto _ : state) {
        // Reading and building the whole set is inside the timed loop, so each iteration measures
        // a full pass over the 50,000 files plus parsing.
        ObjectSet set = read_schema_tree(root);
        objects = set.size();
        benchmark::DoNotOptimize(set.data());
    }
    // The reported object count comes from the last iteration; every iteration reads the same
    // unchanged tree.
    state.counters["objects"] = static_cast<double>(objects);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(objects));
}
BENCHMARK(BM_ReadSchemaTree)->Unit(benchmark::kMillisecond);

void BM_DiffIdentical(benchmark::State& state) {
    const ObjectSet repository = read_schema_tree(trees().original);
    const ObjectSet live = read_schema_tree(trees().original);  // equal texts, separate strings
    for (auto _ : state) {
        auto differences = diff_objects(repository, live);
        // Any difference between two reads of one tree means the comparison is wrong, so the run
        // is reported as an error rather than timed.
        if (!differences.empty()) state.SkipWithError("identical trees differ");
        benchmark::DoNotOptimize(differences.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(repository.size()));
}
BENCHMARK(BM_DiffIdentical)->Unit(benchmark::kMillisecond);

void BM_DiffOnePercentReformatted(benchmark::State& state) {
    const ObjectSet repository = read_schema_tree(trees().original);
    const ObjectSet live = read_schema_tree(trees().variant);
    std::size_t changed = 0;
    // Pairs objects by index, which relies on read_schema_tree returning the two trees, whose file
    // names are the same, in the same order; the count should come to the 500 variant files.
    for (std::size_t i = 0; i < repository.size(); ++i) changed += repository[i].text != live[i].text;
    for (auto _ : state) {
        auto differences = diff_objects(repository, live);
        // The variant texts differ only in layout and keyword case, so any reported difference
        // means the parse-and-deparse comparison failed; the message shows how many and the first
        // key.
        if (!differences.empty()) {
            state.SkipWithError(fmt::format("reformatted texts differ: {} of {}", differences.size(),
                                            display_object_key(differences[0].key)).c_str());
        }
        benchmark::DoNotOptimize(differences.data());
    }
    // Reports how many pairs were byte-unequal and so had to go through the parser.
    state.counters["reformatted"] = static_cast<double>(changed);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(repository.size()));
}
BENCHMARK(BM_DiffOnePercentReformatted)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
