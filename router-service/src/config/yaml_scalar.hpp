// Typing of the vehicle YAML's scalars (the YAML 1.2 core schema: null, booleans,
// decimal, octal and hexadecimal integers, floats with .inf and .nan, and the !!int
// and !!float tags) and the typed reads of nodes that the field mapping uses. A node
// of the wrong type fails with "invalid type: <what it is>, expected <type>" and its
// position.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml_document.hpp"

namespace torvo_router::vehicle_config::yaml {

enum class Kind { Null, Bool, Int, Float, String };

struct Scalar {
  Kind kind = Kind::String;
  std::string_view text;
  // Int: the value as sign and magnitude; Float and Int: the value as a double.
  bool negative = false;
  std::uint64_t magnitude = 0;
  double number = 0;
};

// Types a scalar node. Null nodes (plain "~", "null", "Null", "NULL" or nothing)
// come as NodeType::Null and are typed by the caller. A tagged !!int or !!float
// whose text is no such number fails.
Scalar resolve(const Node& node);

// Fails with "invalid type: <the node's kind and text>, expected <expected>".
[[noreturn]] void invalid_type(const Node& node, std::string_view expected);

// A YAML number, read as a 64-bit float and narrowed.
float read_f32(const Node& node);
std::optional<float> read_opt_f32(const Node& node);
std::optional<std::uint32_t> read_opt_u32(const Node& node);
// Any scalar's text.
std::string read_text(const Node& node);
std::optional<std::string> read_opt_text(const Node& node);
// A mapping of texts to numbers; a repeated key keeps its last value.
std::map<std::string, float> read_f32_map(const Node& node);
std::vector<std::string> read_text_list(const Node& node);

}  // namespace torvo_router::vehicle_config::yaml
