// The parcel form of a volume, in one process: what a getVolume service writes into its reply and
// what the client makes of it, without the transport. Uses the process benchmarks' sample volume
// (eight non-empty texts) and reports heap allocations per call.
//
// - SerializeVolume: the service side, appending the form to an emptied reply.
// - DeserializeVolume: the client side, decoding the form into a new Volume and dropping the
//   previous one (as a caller that keeps the latest volume it asked for does).
// - DeserializeVolumeUnique: decoding and dropping the result at once.

#include <stdint.h>

#include <benchmark/benchmark.h>
#include <binder/Parcel.h>
#include <utils/String8.h>
#include <volume/Volume.h>

#include "support/BenchSupport.h"
#include "support/CountingAllocator.h"

namespace {

using android::Parcel;
using android::sp;
using volume::VolumeItf;

void reportAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(bench::allocationCount() - before),
                               benchmark::Counter::kAvgIterations);
}

void SerializeVolume(benchmark::State& state) {
    const sp<VolumeItf> volume = bench::sampleVolume();
    (void)volume->getUuid();  // composed once, as the benchmark service does
    Parcel parcel;
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        parcel.setDataSize(0);
        volume::serializeVolume(parcel, volume);
        benchmark::DoNotOptimize(parcel.data());
    }
    reportAllocations(state, before);
}
BENCHMARK(SerializeVolume);

void DeserializeVolume(benchmark::State& state) {
    Parcel parcel;
    volume::serializeVolume(parcel, bench::sampleVolume());
    sp<VolumeItf> latest = volume::deserializeVolume(parcel);
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        parcel.setDataPosition(0);
        latest = volume::deserializeVolume(parcel);
        benchmark::DoNotOptimize(latest->getName().c_str());
    }
    reportAllocations(state, before);
}
BENCHMARK(DeserializeVolume);

void DeserializeVolumeUnique(benchmark::State& state) {
    Parcel parcel;
    volume::serializeVolume(parcel, bench::sampleVolume());
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        parcel.setDataPosition(0);
        const sp<VolumeItf> decoded = volume::deserializeVolume(parcel);
        benchmark::DoNotOptimize(decoded->getName().c_str());
    }
    reportAllocations(state, before);
}
BENCHMARK(DeserializeVolumeUnique);

}  // namespace

BENCHMARK_MAIN();
