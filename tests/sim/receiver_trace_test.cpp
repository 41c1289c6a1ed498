// The receiver's side of a packet trace: every byte it takes is told once, as what it became, and
// what it sends is told as it goes out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/packet_trace.h"
#include "sim/receiver_model.h"
#include "sim_test_support.h"

namespace quillon::sim {
namespace {

using namespace testing;

// One trace report, in the order it was made: `sent` tells outgoing from incoming, and `accepted`
// is only ever set for received reports that came with a reading.
struct Told {
    bool sent = false;
    TraceKind kind = TraceKind::Noise;
    Bytes bytes;
    bool accepted = false;  // received packets
};

// Keeps every Sent and Received call in `told`, in call order, so a test can check both how the
// bytes were classed and that their concatenation matches the wire.
class RecordingTrace final : public PacketTrace {
  public:
    void Sent(TraceKind kind, const uint8_t* bytes, size_t count) override {
        told.push_back({true, kind, Bytes(bytes, bytes + count)});
    }
    void Received(TraceKind kind, const uint8_t* bytes, size_t count,
                  const PacketReading* reading) override {
        // A report with no reading is stored as not accepted.
        told.push_back({false, kind, Bytes(bytes, bytes + count), reading && reading->accepted});
    }
    // Everything told one way, in order; `leave` is a kind left out.
    Bytes All(bool sent, std::optional<TraceKind> leave = std::nullopt) const {
        Bytes out;
        for (const Told& t : told) {
            // Comparing a kind with an empty optional is never equal, so with no `leave` every
            // report on that side is kept.
            if (t.sent == sent && t.kind != leave)
                out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        }
        return out;
    }
    // "rx text 2453..." lines, for comparing with what is expected.
    std::vector<std::string> Received() const {
        std::vector<std::string> out;
        for (const Told& t : told) {
            if (t.sent) continue;
            // Packet reports split into "packet" or "refused" by their reading, and every kind
            // other than Packet, Text and Noise prints as "discarded".
            std::string line = t.kind == TraceKind::Packet  ? (t.accepted ? "packet" : "refused")
                               : t.kind == TraceKind::Text  ? "text"
                               : t.kind == TraceKind::Noise ? "noise"
                                                            : "discarded";
            // The bytes are appended raw, so a sentence's trailing carriage return stays in the
            // line and must appear in the expected strings.
            line += " " + std::string(t.bytes.begin(), t.bytes.end());
            out.push_back(line);
        }
        return out;
    }
    std::vector<Told> told;
};

std::string AsString(const Bytes& b) {
    return {b.begin(), b.end()};
}

TEST(ReceiverTrace, EveryByteTakenIsToldOnceAsWhatItBecame) {
    ReceiverConfig config;
    config.start = StartMode::Application;
    config.appOutputPeriod = 1000ms;
    SimHost host(config);
    RecordingTrace trace;
    host.rx.trace = &trace;
    host.rx.PowerOn();
    // Waiting one output period past boot lets exactly one sentence out first, which is why the
    // first report is checked to be Text.
    host.clock.Advance(config.bootDelay + 1000ms);  // one sentence

    Bytes taken;
    auto send = [&](const Bytes& b) {
        taken.insert(taken.end(), b.begin(), b.end());
        host.Send(b);
    };
    send(Text("xy$JOFF\r"));
    // The restart command ends the line, so the following "AB" falls to the restart and is told
    // discarded, not noise.
    send(Text("$JBOOT\rAB"));  // the rest of a restart's input is lost
    send(Text("CD"));          // booting: lost too
    host.clock.Advance(config.bootDelay);
    const Bytes answer = HostShort(LoaderPacketType::ActivateLoaderA);
    Bytes refused = answer;
    // Flipping the low bit of the checksum makes the receiver refuse the packet while still taking
    // and reporting its bytes.
    refused[packet::kChecksum] ^= 0x01;
    send(Bytes(answer.begin(), answer.begin() + 3));
    // Going 1ms past the gap timeout drops the three-byte start, which is then told as noise
    // rather than joined to the next packet.
    host.clock.Advance(config.packetGapTimeout + 1ms);  // the partial packet is dropped
    send(refused);
    send(answer);
    host.clock.Advance(50ms);
    ASSERT_EQ(host.rx.Mode(), ReceiverMode::Loader);

    EXPECT_EQ(trace.Received(),
              (std::vector<std::string>{
                  "noise xy", "text $JOFF\r", "text $JBOOT\r", "discarded AB", "discarded CD",
                  "noise " + AsString(Bytes(answer.begin(), answer.begin() + 3)),
                  "refused " + AsString(refused), "packet " + AsString(answer)}));
    // Every byte the host sent appears exactly once across the received reports, in the same
    // order.
    EXPECT_EQ(trace.All(false), taken);
    EXPECT_EQ(trace.All(true), host.raw) << "sent: a sentence, announcements, the boot version";
    ASSERT_GE(trace.told.size(), 1u);
    EXPECT_EQ(trace.told.front().kind, TraceKind::Text);
    EXPECT_EQ(trace.told.back().kind, TraceKind::Packet);
}

TEST(ReceiverTrace, NoiseIsToldApartAndOutputLostToARestartIsToldDiscarded) {
    ReceiverConfig config;
    config.start = StartMode::Loader;
    config.faults.noiseBytes = 3;
    config.faults.chunkSize = 5;
    config.faults.chunkGap = 3ms;
    SimHost host(config);
    RecordingTrace trace;
    host.rx.trace = &trace;
    host.rx.PowerOn();
    host.clock.Advance(config.bootDelay);

    host.Send(HostShort(LoaderPacketType::BootVersion, 0, packet::kBootVersionQueryWord));
    host.clock.Advance(config.replyLatency);  // the first piece is out, the rest queued
    // With 3 noise bytes and 5-byte chunks, the first chunk on the wire is the noise plus the
    // first 2 bytes of the reply.
    ASSERT_EQ(host.raw.size(), 5u);
    // Powering off while the rest of the reply is queued is what turns that tail into a Discarded
    // report.
    host.rx.PowerOff();

    std::vector<Told> sent;
    for (const Told& t : trace.told)
        if (t.sent) sent.push_back(t);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].kind, TraceKind::Noise);
    EXPECT_EQ(sent[0].bytes.size(), 3u);
    EXPECT_EQ(sent[1].kind, TraceKind::Packet);
    // The Packet report covers the whole reply at the moment it is sent, even though only its
    // first 2 bytes reached the wire.
    EXPECT_EQ(sent[1].bytes.size(), packet::kShortLength);
    EXPECT_EQ(sent[1].bytes[packet::kType], static_cast<uint8_t>(LoaderPacketType::BootVersion));
    EXPECT_EQ(sent[2].kind, TraceKind::Discarded);
    Bytes wire = host.raw;
    wire.insert(wire.end(), sent[2].bytes.begin(), sent[2].bytes.end());
    // The Discarded report repeats the unsent tail, so the 5 wire bytes plus that tail rebuild the
    // noise followed by the full packet.
    EXPECT_EQ(wire, trace.All(true, TraceKind::Discarded)) << "what went out, then what did not";
}

}  // namespace
}  // namespace quillon::sim
