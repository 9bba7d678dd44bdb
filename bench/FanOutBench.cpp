// Cost of one event through the fan-out notifier, against a baseline in the same binary: the same
// notifiers called from a plain vector of strong references (no locks, no promotion). Compare the
// two as a ratio; absolute times drift on shared machines.

#include <benchmark/benchmark.h>

#include <vector>

#include <volume/VolumeManagerNotifierProxy.h>

using android::sp;
using android::wp;

namespace {

class Sink : public virtual volume::VolumeManagerNotifierItf {
public:
    int attach(const sp<volume::VolumeItf>&) override { return 0; }
    int detach(const sp<volume::VolumeItf>&) override { return 0; }
    int onEvent(unsigned int code, int value) override {
        benchmark::DoNotOptimize(code);
        return value;
    }
};

std::vector<sp<volume::VolumeManagerNotifierItf>> makeSinks(int count) {
    std::vector<sp<volume::VolumeManagerNotifierItf>> sinks;
    for (int i = 0; i < count; ++i) sinks.push_back(new Sink());
    return sinks;
}

void BM_FanOut(benchmark::State& state) {
    auto sinks = makeSinks(static_cast<int>(state.range(0)));
    sp<volume::VolumeManagerNotifierProxy> proxy = new volume::VolumeManagerNotifierProxy();
    for (auto& s : sinks) proxy->addNotifier(wp<volume::VolumeManagerNotifierItf>(s));
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(proxy->onEvent(1, ++value));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainLoopBaseline(benchmark::State& state) {
    auto sinks = makeSinks(static_cast<int>(state.range(0)));
    int value = 0;
    for (auto _ : state) {
        int result = 0;
        ++value;
        for (auto& s : sinks) result = s->onEvent(1, value);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_PlainLoopBaseline)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
