/*
 * Writes a JSON value as text in one recursive walk over a single output string, breaking a
 * container into one line per member unless it holds plain values only and fits the width.
 */
#include "tools/kovra_config/json_format.h"

namespace kovra::config {

namespace {

constexpr std::size_t kInlineWidth = 100;

bool Flat(const Json& value) {
  if (!value.is_structured()) return true;
  for (const Json& member : value)
    if (member.is_structured()) return false;
  return true;
}

// The one-line form: nlohmann's compact text with a blank after each comma
// and colon between members.
std::string OneLine(const Json& value) {
  if (!value.is_structured()) return value.dump();
  std::string out(1, value.is_object() ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    if (value.is_object()) out += Json(it.key()).dump() + ": ";
    out += it->dump();
  }
  out += value.is_object() ? '}' : ']';
  return out;
}

void Format(const Json& value, std::size_t indent, std::string& out) {
  // The width counts the indent plus the one-line text, without the key already written in front:
  // at indent 4 a flat list of 96 bytes stays on one line, one of 97 bytes is broken up. An empty
  // container always takes this branch and gives {} or [].
  if (!value.is_structured() || value.empty() || (Flat(value) && OneLine(value).size() + indent <= kInlineWidth)) {
    out += OneLine(value);
    return;
  }
  std::string inner(indent + 2, ' ');
  out += value.is_object() ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    if (value.is_object()) out += Json(it.key()).dump() + ": ";
    Format(*it, indent + 2, out);
  }
  out += "\n" + std::string(indent, ' ') + (value.is_object() ? "}" : "]");
}

}  // namespace

std::string FormatJson(const Json& value) {
  std::string out;
  Format(value, 0, out);
  return out;
}

}  // namespace kovra::config
