/*
 * Builds a tree of Nodes from libyaml's event stream for the first document of a text.
 * DocumentReader blanks tabs on otherwise empty lines and hands the result to a libyaml parser.
 * read() then steps over the stream and document starts, and build() turns the events of the root
 * node into Nodes, keeping a stack of open collections. Every Node is appended to the deque owned
 * by Document, so the pointers stored in children and in the anchor map stay valid. An alias
 * reuses the already built anchored node rather than copying it, and every error leaves as a
 * MappingError carrying a 1-based position.
 */
#include "yaml_document.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <yaml.h>

namespace torvo_router::vehicle_config::yaml {

std::string position(const Mark& mark) {
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

void fail(const Node& node, std::string message) {
  throw MappingError{std::move(message) + position(node.mark)};
}

namespace {

// A collection this deep (the top one being at depth 1) is refused.
constexpr std::size_t kMaxDepth = 500;

// libyaml refuses a tab on a line that holds nothing but blanks where a token may
// start; such a line is empty to YAML. Tabs there become spaces, which keeps every
// position.
std::string blank_lines_without_tabs(std::string_view text) {
  std::string out(text);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    // The search may run past this line into a later one, so a hit at or beyond `end` still means
    // the line is blank; '\r' counts as blank so that CRLF lines qualify.
    const std::size_t content = out.find_first_not_of(" \t\r", start);
    if (content == std::string::npos || content >= end) {
      for (std::size_t i = start; i < end; ++i)
        if (out[i] == '\t') out[i] = ' ';
    }
    // Only tabs become spaces and the length is unchanged, so byte offsets, lines and columns all
    // match the input. On the last line `end` equals the size, which ends the loop.
    start = end + 1;
  }
  return out;
}

// Turns libyaml's events into nodes appended to `nodes`.
class DocumentReader {
 public:
  // The parser reads from text_'s buffer, so text_ must stay alive and unmodified while parser_ is
  // in use.
  DocumentReader(std::string_view text, std::deque<Node>& nodes) : text_(blank_lines_without_tabs(text)), nodes_(nodes) {
    if (!yaml_parser_initialize(&parser_)) throw MappingError{"out of memory"};
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~DocumentReader() { yaml_parser_delete(&parser_); }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // The root of the only document, or nullptr when the text holds none.
  const Node* read() {
    // The expected sequence is stream start, then either stream end (no document) or document
    // start, then the root's events, then document end, then stream end or a second document
    // start.
    Event e = next();  // stream start
    e = next();
    if (e.get().type == YAML_STREAM_END_EVENT) return nullptr;
    const Node* root = build(next());  // after the document start
    e = next();                        // document end
    e = next();
    if (e.get().type == YAML_DOCUMENT_START_EVENT) {
      // The reported position is that of the event that follows the second document start.
      const Event second = next();
      throw MappingError{"deserializing from YAML containing more than one document is not supported" +
                         position(mark(second.get().start_mark))};
    }
    return root;
  }

 private:
  // Owns one libyaml event and moves it without copying; live_ is set only once libyaml has filled
  // the event, so yaml_event_delete runs exactly once for each filled event.
  class Event {
   public:
    Event() = default;
    Event(Event&& o) noexcept : event_(o.event_), live_(std::exchange(o.live_, false)) {}
    Event& operator=(Event&& o) noexcept {
      if (this != &o) {
        // The event held before the move is released first, so assigning `e = next()` in a loop
        // does not leak the previous event.
        reset();
        event_ = o.event_;
        live_ = std::exchange(o.live_, false);
      }
      return *this;
    }
    ~Event() { reset(); }
    yaml_event_t& get() { return event_; }
    const yaml_event_t& get() const { return event_; }
    void set_live() { live_ = true; }

   private:
    void reset() {
      if (live_) yaml_event_delete(&event_);
      live_ = false;
    }
    yaml_event_t event_{};
    bool live_ = false;
  };

  static Mark mark(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

  Event next() {
    Event e;
    if (!yaml_parser_parse(&parser_, &e.get())) throw MappingError{syntax_error()};
    // Marked live only after a successful parse, so a failed parse never frees an event that was
    // never filled.
    e.set_live();
    return e;
  }

  std::string syntax_error() const {
    const yaml_parser_t& p = parser_;
    std::string message = p.problem ? p.problem : "invalid YAML";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return "out of memory";
      case YAML_READER_ERROR: {
        // The reader knows only the byte offset.
        Mark at;
        // The offset is clamped to the text so the count cannot read past its end.
        const std::size_t end = std::min(p.problem_offset, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
          const auto b = static_cast<unsigned char>(text_[i]);
          if (b == '\n') {
            ++at.line;
            at.column = 0;
          } else if ((b & 0xC0) != 0x80) {
            ++at.column;
          }
        }
        return message + position(at);
      }
      default:
        break;
    }
    message += position(mark(p.problem_mark));
    if (p.context) message += fmt::format(", {}{}", p.context, position(mark(p.context_mark)));
    return message;
  }

  Node& add(NodeType type, const yaml_event_t& e, const yaml_char_t* anchor) {
    Node& node = nodes_.emplace_back();
    node.type = type;
    node.mark = mark(e.start_mark);
    // A reused anchor name replaces the earlier entry, so later aliases point at the most recent
    // node with that name.
    if (anchor) anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), &node);
    return node;
  }

  static bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // Builds the node that starts with `e`, reading events up to its end.
  const Node* build(Event e) {
    std::vector<Node*> open;
    while (true) {
      const yaml_event_t& ev = e.get();
      const Node* done = nullptr;
      switch (ev.type) {
        case YAML_ALIAS_EVENT: {
          const auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
          if (it == anchors_.end()) {
            throw MappingError{"the referenced anchor is not defined" + position(mark(ev.start_mark))};
          }
          done = it->second;
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.data.scalar;
          std::string text(reinterpret_cast<const char*>(s.value), s.length);
          const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          // Only plain, untagged text can be null, so a quoted 'null' stays a Scalar tagged "!".
          const bool null = plain && !s.tag && is_null_text(text);
          Node& node = add(null ? NodeType::Null : NodeType::Scalar, ev, s.anchor);
          node.plain = plain;
          if (!null) node.tag = s.tag ? reinterpret_cast<const char*>(s.tag) : (plain ? "?" : "!");
          node.text = std::move(text);
          done = &node;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          // The new collection would sit at depth open.size() + 1, so with 498 collections open a
          // 499th is accepted, and with 499 open the next one is refused.
          if (open.size() + 1 >= kMaxDepth) {
            throw MappingError{fmt::format("collections nested {} deep are not supported", kMaxDepth) +
                               position(mark(ev.start_mark))};
          }
          open.push_back(&add(seq ? NodeType::Sequence : NodeType::Map, ev,
                              seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          done = open.back();
          open.pop_back();
          break;
        default:
          // Stream and document events cannot occur inside a node.
          throw MappingError{"unexpected YAML event" + position(mark(ev.start_mark))};
      }
      if (done) {
        if (open.empty()) return done;
        open.back()->children.push_back(done);
      }
      e = next();
    }
  }

  std::string text_;
  yaml_parser_t parser_{};
  std::deque<Node>& nodes_;  // stable addresses
  // The transparent comparator lets find() take the libyaml anchor as a const char* without
  // building a temporary string.
  std::map<std::string, const Node*, std::less<>> anchors_;
};

}  // namespace

Document::Document(std::string_view text) {
  // The reader and its anchor map are gone after this line, while the nodes live on in nodes_.
  DocumentReader reader(text, nodes_);
  root_ = reader.read();
}

}  // namespace torvo_router::vehicle_config::yaml
