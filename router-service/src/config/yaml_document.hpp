// The vehicle YAML as a document tree, built from libyaml's events.
//
// An alias points at the node its anchor names: nodes are shared, never copied, so
// aliases cannot multiply the work. Only the first document is built; reaching a
// second one ends the reading with an error. Errors are thrown as MappingError,
// inside the reading and mapping of the vehicle file only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace torvo_router::vehicle_config::yaml {

// Thrown inside the reading and mapping only; turned into an Error before leaving
// the vehicle configuration loader.
struct MappingError {
  std::string message;
};

struct Mark {
  std::size_t line = 0;  // from 0
  std::size_t column = 0;
};

// " at line L, column C", both counted from 1.
std::string position(const Mark& mark);

enum class NodeType { Null, Scalar, Sequence, Map };

struct Node {
  NodeType type = NodeType::Null;
  Mark mark;
  // Plain scalars carry the tag "?", quoted and block ones "!", tagged ones their
  // resolved tag ("tag:yaml.org,2002:int" for !!int).
  std::string tag;
  std::string text;  // also kept for nulls: "" for a node left empty, else "~", "null", ...
  bool plain = false;  // a scalar written without quotes or block indicator
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<const Node*> children;

  bool is_null() const { return type == NodeType::Null; }
  bool is_scalar() const { return type == NodeType::Scalar; }
  bool is_sequence() const { return type == NodeType::Sequence; }
  bool is_map() const { return type == NodeType::Map; }
};

// Throws the message with the node's position.
[[noreturn]] void fail(const Node& node, std::string message);

// The first document of a text. Throws MappingError for a syntax error (with its
// line and column), an undefined alias, nesting too deep or a second document.
class Document {
 public:
  explicit Document(std::string_view text);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root node, or nullptr when the text holds no document.
  const Node* root() const { return root_; }

 private:
  std::deque<Node> nodes_;  // stable addresses
  const Node* root_ = nullptr;
};

}  // namespace torvo_router::vehicle_config::yaml
