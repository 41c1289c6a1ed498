// Framer cost per received byte: a stream of replies with noise between them, as the dispatcher
// feeds it. Reports bytes/s; ns per byte = 1e9 / bytes_per_second.

#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/packet_framer.h"

namespace {

std::vector<uint8_t> MakeStream(size_t packets) {
    std::vector<uint8_t> stream;
    uint8_t reply[quillon::packet::kShortLength];
    for (size_t i = 0; i < packets; ++i) {
        quillon::BuildReceiverPacket(reply, 23, 0, static_cast<uint16_t>(i % 3 == 0));
        stream.insert(stream.end(), reply, reply + sizeof reply);
        if (i % 4 == 0) stream.insert(stream.end(), {'$', 'G', 'P', 'S', '\r', '\n'});
    }
    return stream;
}

void BM_FramerFeed(benchmark::State& state) {
    const std::vector<uint8_t> stream = MakeStream(4096);
    quillon::CommStats stats;
    quillon::PacketFramer framer(stats);
    size_t accepted = 0;
    for (auto _ : state) {
        for (uint8_t b : stream) accepted += framer.Feed(b, false);
        benchmark::DoNotOptimize(accepted);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations() * stream.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FramerFeed);

}  // namespace
