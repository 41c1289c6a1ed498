/*
 * Tests the packet trace at two levels. Through a LoaderLink fed by a fake serial transport, a
 * recording PacketTrace checks that every received byte is told exactly once, whatever sizes the
 * input arrives in. A byte is told as noise, as a packet with its reading, or as discarded repair
 * input. Bytes held in a partial packet are told once a reset, resync or trace change means they
 * cannot complete, and sent packets and text are told only when the transport takes them.
 * PacketTraceRecorder is then checked against a sink: how each call becomes a TraceRecord, and how
 * text is gathered into bounded records and flushed.
 */
#include "protocol/packet_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "fake_transport.h"
#include "platform/testing/manual_clock.h"
#include "protocol/loader_link.h"
#include "test_bytes.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::FakeTransport;
using testing::ManualClock;
using testing::ReceiverPacket;
using testing::ToBytes;

// One call the trace got.
struct Told {
    bool sent = false;
    TraceKind kind = TraceKind::Noise;
    Bytes bytes;
    // Set only for received calls that came with a reading.
    std::optional<PacketReading> reading;
};

// Readings compare by their four fields, and the event compares by its text.
bool operator==(const Told& a, const Told& b) {
    auto same = [](const std::optional<PacketReading>& x, const std::optional<PacketReading>& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || (x->accepted == y->accepted && x->event == y->event && x->value == y->value &&
                      x->errorWord == y->errorWord);
    };
    return a.sent == b.sent && a.kind == b.kind && a.bytes == b.bytes && same(a.reading, b.reading);
}

// Lets gtest print each record as direction, kind number, hex bytes and any reading when a vector
// comparison fails.
void PrintTo(const Told& t, std::ostream* os) {
    *os << (t.sent ? "tx " : "rx ") << static_cast<int>(t.kind) << " [" << std::hex;
    for (uint8_t b : t.bytes) *os << " " << static_cast<int>(b);
    *os << std::dec << " ]";
    if (t.reading) {
        *os << " accepted=" << t.reading->accepted << " event=" << t.reading->event
            << " value=" << t.reading->value << " word=" << t.reading->errorWord;
    }
}

// Keeps every call in order so tests can compare the exact sequence of records, not only the
// bytes.
class RecordingTrace final : public PacketTrace {
  public:
    void Sent(TraceKind kind, const uint8_t* bytes, size_t count) override {
        told.push_back({true, kind, Bytes(bytes, bytes + count), std::nullopt});
    }
    void Received(TraceKind kind, const uint8_t* bytes, size_t count,
                  const PacketReading* reading) override {
        std::optional<PacketReading> r;
        // The reading is copied into the record because only a pointer is handed in.
        if (reading != nullptr) r = *reading;
        told.push_back({false, kind, Bytes(bytes, bytes + count), r});
    }
    size_t BytesTold() const {
        size_t n = 0;
        for (const Told& t : told) n += t.bytes.size();
        return n;
    }
    // Noise told in several pieces (one per dispatch) as one.
    std::vector<Told> Merged() const {
        std::vector<Told> out;
        for (const Told& t : told) {
            // Only adjacent noise in the same direction merges; packets, text and discards stay
            // separate records.
            if (!out.empty() && t.kind == TraceKind::Noise && out.back().kind == TraceKind::Noise &&
                out.back().sent == t.sent) {
                out.back().bytes.insert(out.back().bytes.end(), t.bytes.begin(), t.bytes.end());
            } else {
                out.push_back(t);
            }
        }
        return out;
    }
    std::vector<Told> told;
};

Told Rx(TraceKind kind, Bytes bytes, std::optional<PacketReading> reading = std::nullopt) {
    return {false, kind, std::move(bytes), reading};
}

PacketReading Accepted(std::string_view event, int32_t value, uint16_t word) {
    return {true, event, value, word};
}

Bytes WithBadChecksum(Bytes p) {
    p[packet::kChecksum] ^= 0x01;
    return p;
}

// Wires one LoaderLink to a fake serial port, a listener that ignores replies, and the recording
// trace. The clock starts at 5000 and no test here moves it.
class PacketTraceLinkTest : public ::testing::Test {
  protected:
    PacketTraceLinkTest() : link(stats, clock) {
        link.SetLink(&serial);
        link.RegisterView(&view);
        link.SetTrace(&trace);
    }

    CommStats stats;
    ManualClock clock{5000};
    struct QuietView final : LinkListener {
        void OnReply(const Reply&) override {}
    } view;
    FakeTransport serial{LinkKind::Serial};
    RecordingTrace trace;
    LoaderLink link;
};

TEST_F(PacketTraceLinkTest, NoisePacketsAndABadChecksumInAnyPiecesGiveTheSameRecords) {
    const Bytes program = ReceiverPacket(23, 0, 5);
    const Bytes badErase = WithBadChecksum(ReceiverPacket(21));
    const Bytes bootVersion = ReceiverPacket(27, 0, 3);  // an old loader: read as version 1
    const Bytes stream = Concat({{0x41, 0x42}, program, badErase, bootVersion, {0x43}});
    // The packet with a broken checksum is still told as a packet, with a default reading that is
    // not accepted. The boot-version reply reports value 1 from its word 3.
    const std::vector<Told> expected = {
        Rx(TraceKind::Noise, {0x41, 0x42}),
        Rx(TraceKind::Packet, program, Accepted("program", 0, 5)),
        Rx(TraceKind::Packet, badErase, PacketReading{}),
        Rx(TraceKind::Packet, bootVersion, Accepted("boot-version", 1, 0)),
        Rx(TraceKind::Noise, {0x43}),
    };
    // Every piece size from one byte to the whole stream is tried, so the packet edges land at
    // every position within a piece.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        trace.told.clear();
        // Drops any partial packet left from the previous round before the stream is sent again.
        link.ResetFramer(false);
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t end = std::min(stream.size(), at + piece);
            serial.Receive(Bytes(stream.begin() + static_cast<ptrdiff_t>(at),
                                 stream.begin() + static_cast<ptrdiff_t>(end)));
            link.DispatchReceived(0);
            // Every byte is told by the end of its dispatch, but for a partial packet's.
            EXPECT_EQ(trace.BytesTold() + link.Framer().Held(), end);
        }
        // Merged joins noise split across dispatches, so the records match for every piece size.
        EXPECT_EQ(trace.Merged(), expected);
    }
}

TEST_F(PacketTraceLinkTest, HeldBytesAreToldOnceThePacketCannotComplete) {
    const Bytes reply = ReceiverPacket(25);
    const Bytes partial(reply.begin(), reply.begin() + 5);

    // A start byte inside a partial packet restarts it while resynchronising.
    link.SetResync(true);
    // The full reply's start byte ends the five-byte partial, which is told as noise; the reply is
    // then accepted.
    serial.Receive(Concat({partial, reply}));
    link.DispatchReceived(0);
    EXPECT_EQ(trace.Merged(),
              (std::vector<Told>{Rx(TraceKind::Noise, partial),
                                 Rx(TraceKind::Packet, reply, Accepted("verify", 0, 0))}));

    // A reset drops the partial packet.
    trace.told.clear();
    serial.Receive(partial);
    link.DispatchReceived(0);
    // A partial packet that could still complete is held, so nothing is told yet.
    EXPECT_TRUE(trace.told.empty());
    link.ResetFramer(false);
    EXPECT_EQ(trace.told, std::vector<Told>{Rx(TraceKind::Noise, partial)});

    // Taking the trace away tells the old one what it held; a trace set mid-packet gets the
    // whole packet from the framer.
    trace.told.clear();
    serial.Receive(partial);
    link.DispatchReceived(0);
    RecordingTrace next;
    link.SetTrace(&next);
    EXPECT_EQ(trace.told, std::vector<Told>{Rx(TraceKind::Noise, partial)});
    // Only the rest of the reply arrives here, yet the expected record holds all of its bytes.
    serial.Receive(Bytes(reply.begin() + 5, reply.end()));
    link.DispatchReceived(0);
    EXPECT_EQ(next.told, std::vector<Told>{Rx(TraceKind::Packet, reply, Accepted("verify", 0, 0))});
}

TEST_F(PacketTraceLinkTest, SendsAndRepairDiscardsAreTold) {
    Bytes query(packet::kShortLength);
    // A binary boot-version query, which is told with kind Packet.
    BuildShortPacket(query.data(), LoaderPacketType::BootVersion, 0, packet::kBootVersionQueryWord);
    const Bytes off = ToBytes("$JOFF\r");
    link.SendToReceiver(query.data(), query.size());
    link.SendToReceiver(off.data(), off.size());
    serial.acceptWrites = false;
    link.SendToReceiver(off.data(), off.size());  // not written: not sent

    // In flash repair mode the received bytes skip the framer. Text and a valid packet alike come
    // out as one Discarded record for the dispatch, and nothing is held.
    link.SetFlashRepair(true);
    serial.Receive(Concat({ToBytes("aaa"), ReceiverPacket(23)}));
    link.DispatchReceived(0);

    EXPECT_EQ(trace.told, (std::vector<Told>{{true, TraceKind::Packet, query, std::nullopt},
                                             {true, TraceKind::Text, off, std::nullopt},
                                             Rx(TraceKind::Discarded,
                                                Concat({ToBytes("aaa"), ReceiverPacket(23)}))}));
    EXPECT_EQ(link.Framer().Held(), 0u);
}

// ---- the recorder ---------------------------------------------------------------------------

// A record with its bytes and text copied out.
struct Kept {
    TraceRecord record;
    Bytes bytes;
    std::optional<std::string> text;
};

class KeepingSink final : public TraceSink {
  public:
    void Write(const TraceRecord& r) override {
        Kept k{r, Bytes(r.bytes, r.bytes + r.count), std::nullopt};
        if (r.text) k.text = std::string(*r.text);
        // Clearing the copied pointer and text leaves kept records with no pointer to bytes the
        // recorder handed in.
        k.record.bytes = nullptr;
        k.record.text.reset();
        kept.push_back(std::move(k));
    }
    std::vector<Kept> kept;
};

TEST(PacketTraceRecorder, RecordsSayWhatTheBytesWere) {
    KeepingSink sink;
    PacketTraceRecorder recorder(sink);

    Bytes baud(packet::kShortLength);
    BuildShortPacket(baud.data(), LoaderPacketType::ChangeBaud, 24, 0);
    recorder.Sent(TraceKind::Packet, baud.data(), baud.size());
    // A command sent in pieces is one record, written when its end goes out.
    for (const char* piece : {"$JB", "OO", "T\r"}) {
        const Bytes b = ToBytes(piece);
        recorder.Sent(TraceKind::Text, b.data(), b.size());
    }
    // The reading says value 1 while the packet's value byte is 0, so the record shows which of
    // the two it takes.
    const PacketReading read{true, "boot-version", 1, 0};
    const Bytes reply = ReceiverPacket(27, 0, 3);
    recorder.Received(TraceKind::Packet, reply.data(), reply.size(), &read);
    // Type 99 is not a known type and its checksum is broken, so the reading marks it not
    // accepted.
    const Bytes refused = WithBadChecksum(ReceiverPacket(99));
    const PacketReading notTaken{};
    recorder.Received(TraceKind::Packet, refused.data(), refused.size(), &notTaken);
    const Bytes sentence = ToBytes("$GPGGA,1*00\r\n");
    recorder.Received(TraceKind::Noise, sentence.data(), sentence.size(), nullptr);
    const Bytes binary{0x41, 0x00, 0xFF};
    recorder.Received(TraceKind::Noise, binary.data(), binary.size(), nullptr);

    // Eight calls give six records, because the three text pieces join into one.
    ASSERT_EQ(sink.kept.size(), 6u);
    const TraceRecord& tx = sink.kept[0].record;
    EXPECT_EQ(tx.direction, TraceRecord::Direction::Tx);
    EXPECT_EQ(tx.type, 28);
    EXPECT_EQ(tx.name, "change-baud");
    EXPECT_EQ(tx.value, 24);
    EXPECT_EQ(tx.errorWord, 0);
    EXPECT_FALSE(tx.accepted.has_value()) << "sent packets are not judged";
    EXPECT_EQ(sink.kept[0].bytes, baud);

    EXPECT_EQ(sink.kept[1].record.kind, TraceKind::Text);
    EXPECT_EQ(sink.kept[1].text, "$JBOOT\r");
    EXPECT_EQ(sink.kept[1].bytes, ToBytes("$JBOOT\r"));

    const TraceRecord& accepted = sink.kept[2].record;
    EXPECT_EQ(accepted.direction, TraceRecord::Direction::Rx);
    EXPECT_EQ(accepted.name, "boot-version");
    EXPECT_EQ(accepted.accepted, true);
    EXPECT_EQ(accepted.event, "boot-version");
    EXPECT_EQ(accepted.value, 1) << "as the framer read it, not the raw byte";
    EXPECT_EQ(accepted.errorWord, 0);

    const TraceRecord& rejected = sink.kept[3].record;
    EXPECT_EQ(rejected.type, 99);
    EXPECT_EQ(rejected.name, "unknown");
    EXPECT_EQ(rejected.accepted, false);
    EXPECT_FALSE(rejected.event || rejected.value || rejected.errorWord);

    EXPECT_EQ(sink.kept[4].text, "$GPGGA,1*00\r\n") << "noise that reads as text shows it";
    // Noise holding 00 and FF bytes gets no text, only its bytes.
    EXPECT_FALSE(sink.kept[5].text.has_value());
    EXPECT_EQ(sink.kept[5].bytes, binary);
}

TEST(PacketTraceRecorder, LongTextGoesOutInBoundedRecordsAndBeforeTheNextPacket) {
    KeepingSink sink;
    PacketTraceRecorder recorder(sink);
    const Bytes script(PacketTraceRecorder::kMaxTextRecord + 44, 'a');
    // Sent a byte at a time with no carriage return, the text becomes a record as soon as
    // kMaxTextRecord bytes are pending.
    for (uint8_t b : script) recorder.Sent(TraceKind::Text, &b, 1);
    ASSERT_EQ(sink.kept.size(), 1u);
    EXPECT_EQ(sink.kept[0].bytes.size(), PacketTraceRecorder::kMaxTextRecord);

    const Bytes start = ReceiverPacket(22);
    // Sending a packet first writes the 44 pending text bytes and then the packet's own record, so
    // records keep wire order.
    recorder.Sent(TraceKind::Packet, start.data(), start.size());
    ASSERT_EQ(sink.kept.size(), 3u);
    EXPECT_EQ(sink.kept[1].bytes, Bytes(44, 'a'));
    // Type 22 is the same type the Start short packet uses.
    EXPECT_EQ(sink.kept[2].record.name, "start-application");

    const Bytes tail = ToBytes("bb");
    recorder.Sent(TraceKind::Text, tail.data(), tail.size());
    // Short text with no line end stays pending until Flush writes it.
    EXPECT_EQ(sink.kept.size(), 3u);
    recorder.Flush();
    ASSERT_EQ(sink.kept.size(), 4u);
    EXPECT_EQ(sink.kept[3].text, "bb");
}

}  // namespace
}  // namespace quillon
