// The wire core on its own, with a self-nesting message that the service's
// schema does not have: the budget of 100 nested messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protowire/decoder.hpp"
#include "protowire/message.hpp"
#include "protowire/wire.hpp"

namespace {

// Self-nesting through `children`, so nesting depth can be set freely.
struct Node {
  std::int32_t value = 0;
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};

}  // namespace

namespace protowire {
template <>
struct MessageDef<Node> {
  static constexpr std::string_view name = "Node";
  static constexpr auto fields = std::tuple{
      field(1, "value", &Node::value),
      field(2, "children", &Node::children),
  };
};
}  // namespace protowire

namespace {

// Builds a line of depth+1 nodes, each with one child, whose values run 0..depth.
Node chain(int depth) {
  Node root;
  Node* n = &root;
  for (int i = 0; i < depth; ++i) {
    n->value = i;
    n = &n->children.emplace_back();
  }
  n->value = depth;
  return root;
}

std::vector<std::uint8_t> encode(const Node& n) {
  std::vector<std::uint8_t> out;
  protowire::encode_append(n, out);
  return out;
}

TEST(ProtoWire, HundredNestedMessagesDecode) {
  // Root plus 100 nested children: the deepest reaches merge_nested with depth 1 and still
  // decodes.
  Node root = chain(100);
  auto bytes = encode(root);
  EXPECT_EQ(bytes.size(), protowire::encoded_len(root));
  auto r = protowire::decode<Node>(bytes);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, root);
}

TEST(ProtoWire, HundredAndFirstNestedMessageFails) {
  // The 101st nested child meets depth 0. Each of the 101 enclosing nodes, root included, then
  // adds its ("Node", "children") pair.
  auto r = protowire::decode<Node>(encode(chain(101)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "recursion limit reached");
  // Every enclosing message names its field, innermost first.
  ASSERT_EQ(r.error().stack.size(), 101u);
  for (const auto& [message, field] : r.error().stack) {
    EXPECT_EQ(message, "Node");
    EXPECT_EQ(field, "children");
  }
}

TEST(ProtoWire, VarintLengths) {
  // Values at the 7-bit boundaries: 127/128 go from 1 to 2 bytes, 16383/16384 from 2 to 3, and
  // 2^63-1 and 2^63 from 9 to 10.
  const std::uint64_t values[] = {0, 1, 127, 128, 16383, 16384, (1ULL << 63) - 1, 1ULL << 63, ~0ULL};
  for (std::uint64_t v : values) {
    std::uint8_t buf[10];
    std::uint8_t* end = protowire::put_varint(buf, v);
    ASSERT_EQ(static_cast<std::size_t>(end - buf), protowire::varint_len(v)) << v;
    protowire::DecodeError err;
    // Bounded exactly by the written bytes, so reading must stop precisely at `end`.
    protowire::Decoder d{buf, end, &err};
    std::uint64_t back = 0;
    ASSERT_TRUE(d.read_varint(back)) << v;
    EXPECT_EQ(back, v);
    EXPECT_EQ(d.p, end);
  }
}

}  // namespace
