// The wire encoding of the cluster messages: what goes out for defaults, packed lists, maps
// and negative numbers.
#include <gtest/gtest.h>

#include <string>

#include "proto/cluster.pb.h"

namespace {

// The loop variable must be unsigned: where plain char is signed, a byte such as 0xff would give a
// negative index. Each byte becomes its high digit and then its low one, so 0x1a gives "1a".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

// A field starts with its number times 8 plus its wire type, so field 2 as a varint is 0x10 and
// field 3 with a length is 0x1a. Fields at their default are left out. For -1 the int32 is widened
// to 64 bits, which takes ten groups of seven bits: nine ff bytes and a final 01.
TEST(ClusterWire, Encodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_hex;
  };
  cluster::HeartbeatPong bare;
  bare.set_acknowledged(true);
  cluster::HeartbeatPong pong;
  pong.set_timestamp(5);
  pong.set_acknowledged(true);
  cluster::RegisterResponse refusal;
  refusal.set_message("no");
  cluster::ProcessInfo negative;
  negative.set_pid(-1);
  cluster::RemoteCommand no_params;
  no_params.set_id("c");
  const Case cases[] = {
      {"a pong with timestamp 0 writes only field 2", bare.SerializeAsString(), "1001"},
      {"a pong without a command writes fields 1 and 2", pong.SerializeAsString(), "08051001"},
      {"a refusal carries only its message", refusal.SerializeAsString(), "1a026e6f"},
      {"a negative int32 is a ten-byte varint", negative.SerializeAsString(),
       "08ffffffffffffffffff01"},
      {"a command without parameters has no field 3", no_params.SerializeAsString(), "0a0163"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.bytes), c.want_hex);
  }
}

// Packing writes one tag and one length for the whole list, 2 + 3 * 8 = 26 bytes. Unpacked, each
// double would need its own tag, 27 bytes in all.
TEST(ClusterWire, LoadAveragesArePackedInOneField) {
  cluster::WorkerMetrics m;
  for (double v : {0.5, 1.0, 1.5}) m.add_load_average(v);
  const std::string bytes = m.SerializeAsString();
  // Field 9, length-delimited (tag 0x4a), 24 bytes of three doubles.
  ASSERT_EQ(bytes.size(), 2u + 24u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x4a);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 24);
  cluster::WorkerMetrics back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.load_average_size(), 3);
  EXPECT_DOUBLE_EQ(back.load_average(2), 1.5);
}

// The tag 0x78 is 15 * 8 + 0. The parser must step over that field and still find the message
// behind it, which lets peers with different schemas talk to each other.
TEST(ClusterWire, UnknownFieldsAreSkippedAndMissingOnesReadAsDefaults) {
  // Field 15 (varint 7) is unknown to a refusal; field 3 is its message.
  const std::string bytes("\x78\x07\x1a\x02no", 6);
  cluster::RegisterResponse r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_FALSE(r.accepted());
  EXPECT_EQ(r.node_id(), "");
  EXPECT_EQ(r.message(), "no");
  cluster::RemoteCommand cmd;
  ASSERT_TRUE(cmd.ParseFromString(std::string("\x0a\x01\x63", 3)));
  EXPECT_TRUE(cmd.params().empty());
}

// gRPC builds the request path from the full service name and the method name, so renaming either
// would cut off existing workers. Heartbeat must stream in both directions.
TEST(ClusterWire, ServiceNameAndSchemaFile) {
  const auto* file = cluster::RegisterRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "proto/cluster.proto");
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "cluster.ClusterService");
  const auto* hb = svc->FindMethodByName("Heartbeat");
  ASSERT_NE(hb, nullptr);
  EXPECT_TRUE(hb->client_streaming() && hb->server_streaming());
}

}  // namespace
