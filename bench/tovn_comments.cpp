// tovn's normal form of one line holding N comments ("/**/" after another,
// the worst case of the parser library's scanner). The time per byte should
// stay flat as N grows: compare the Complexity line (O(N) expected).

#include <benchmark/benchmark.h>

#include <string>

#include "normal_form.hpp"

namespace {

void BM_TovnLineOfComments(benchmark::State& state) {
    std::string text = "SELECT 1 ";
    for (int64_t i = 0; i < state.range(0); ++i) {
        text += "/**/";
    }
    text += " AS A;\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelm::tovn::to_normal_form(text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TovnLineOfComments)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(64000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
