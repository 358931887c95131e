// tovn over a schema tree of 3,000 object files, run as kelm runs it: one
// process over the whole directory. Two cases: the files are already in
// normal form (an export, the usual case: read and scan only), and every file
// needs rewriting (upper-case keywords, CRLF line ends, trailing blanks).

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr int kFiles = 3000;

fs::path tovn_binary() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) {
        throw std::runtime_error("cannot find the benchmark's own path");
    }
    self[n] = '\0';
    return fs::path(self).parent_path() / "tovn";
}

std::string definition(int i, bool raw) {
    std::string text = fmt::format(
        "create table \"public\".\"t_{0}\" (\n"
        "\t\"id\" bigint not null,\n"
        "\t\"name\" text default 'item {0}'::text,\n"
        "\t\"created_at\" timestamp with time zone default now() not null,\n"
        "\tconstraint \"t_{0}_pkey\" primary key (\"id\")\n"
        ");\n"
        "\n"
        "comment on table \"public\".\"t_{0}\" is 'table {0}\n"
        "with a second line';\n"
        "create function \"public\".\"f_{0}\"(a integer) returns integer\n"
        "language plpgsql\n"
        "as $$\nbegin\n  return a + {0};\nend\n$$;\n",
        i);
    if (!raw) {
        return text;
    }
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "  \r\n";
        } else {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    // Upper case inside the literals and the body is left alone by tovn; it
    // still scans, and the keywords around it need lowering.
    return out;
}

void write_tree(const fs::path& root, bool raw) {
    for (int i = 0; i < kFiles; ++i) {
        fs::path dir = root / fmt::format("s{}", i % 10) / "tables";
        fs::create_directories(dir);
        std::ofstream(dir / fmt::format("t_{}.sql", i), std::ios::binary | std::ios::trunc) << definition(i, raw);
    }
}

void run_tovn(const fs::path& tovn, const fs::path& root) {
    std::string program = tovn.string(), flag = "-d", dir = root.string();
    std::vector<char*> argv{program.data(), flag.data(), dir.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("tovn failed");
    }
}

struct Tree {
    fs::path root;
    explicit Tree(bool raw) {
        root = fs::temp_directory_path() / fmt::format("tovn-bench-{}", getpid());
        fs::remove_all(root);
        write_tree(root, raw);
    }
    ~Tree() { fs::remove_all(root); }
};

void BM_TovnAlreadyNormal(benchmark::State& state) {
    fs::path tovn = tovn_binary();
    Tree tree(false);
    for (auto _ : state) {
        run_tovn(tovn, tree.root);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_TovnAlreadyNormal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TovnRewritesEveryFile(benchmark::State& state) {
    fs::path tovn = tovn_binary();
    Tree tree(true);
    for (auto _ : state) {
        state.PauseTiming();
        write_tree(tree.root, true);
        state.ResumeTiming();
        run_tovn(tovn, tree.root);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_TovnRewritesEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
