// The one reader of JSON text that comes from outside the program: engine
// files, glTF documents, bridge messages, stored records, service answers and
// agent frames. It never recurses, so no text can exhaust the stack, and it
// refuses what nothing here should hold: nesting deeper than `kMaxJsonDepth`,
// a leading byte-order mark, and repeated keys where the text's rules say so.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"

namespace yelt {

// Arrays and objects nested deeper than this are refused; the outermost one
// is the first level. Values no deeper than this can be written and copied
// without running out of stack.
inline constexpr int kMaxJsonDepth = 127;

enum class RepeatedKeys {
  kKeepLast,      // the last of the repeated keys wins
  kRefuse,        // a key named twice in any object refuses the text
  kRefuseAtRoot,  // only the outermost object's keys must be unique
};

inline bool starts_with_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Builds the value event by event (the parser drives it), counting depth and
// keeping the keys of every open object. Readers with rules of their own (the
// agent envelope) wrap it and pass each event on.
template <class J>
class JsonValueBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  JsonValueBuilder(J& root, RepeatedKeys repeated_keys) : dom_(root, false), repeated_keys_(repeated_keys) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!open()) return false;
    if (checks_keys_at(depth_)) {
      if (keys_.size() < static_cast<size_t>(depth_)) keys_.resize(depth_);
      // A large set is dropped rather than cleared: clearing costs its bucket
      // count, again for every small object that follows at this level.
      auto& keys = keys_[depth_ - 1];
      if (keys.bucket_count() > 64) {
        keys = {};
      } else {
        keys.clear();
      }
    }
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (checks_keys_at(depth_) && !keys_[depth_ - 1].insert(k).second) {
      refusal = "duplicate field `" + k + "`";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Never the text itself: it may hold secrets (session records, service answers).
    if (refusal.empty()) refusal = "not JSON (at byte " + std::to_string(position) + ")";
    return dom_.parse_error(position, token, ex);
  }

  // The depth of the innermost open array or object; 0 outside them.
  int depth() const { return depth_; }

  // Why the text was refused, when this builder refused it.
  std::string refusal;

 private:
  bool open() {
    if (++depth_ > kMaxJsonDepth) {
      refusal = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }
  bool checks_keys_at(int depth) const {
    return repeated_keys_ == RepeatedKeys::kRefuse || (repeated_keys_ == RepeatedKeys::kRefuseAtRoot && depth == 1);
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  RepeatedKeys repeated_keys_;
  int depth_ = 0;
  // One set per open object level, kept for reuse.
  std::vector<std::unordered_set<std::string>> keys_;
};

// Runs the parser over one whole JSON text (white space around the value
// allowed) with `handler`; `refusal` is the text of the builder it wraps.
template <class J, class Handler>
Status read_json_events(std::string_view text, Handler& handler, const std::string& refusal) {
  if (starts_with_byte_order_mark(text)) return fail("JSON text starts with a byte-order mark");
  bool parsed = false;
  try {
    parsed = J::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail("not JSON (error " + std::to_string(e.id) + ")");
  }
  if (parsed) return {};
  return fail(refusal.empty() ? std::string("not JSON") : refusal);
}

template <class J>
Result<J> read_json_value(std::string_view text, RepeatedKeys repeated_keys) {
  J value;
  JsonValueBuilder<J> builder(value, repeated_keys);
  YELT_TRY_STATUS(read_json_events<J>(text, builder, builder.refusal));
  return value;
}

}  // namespace yelt
