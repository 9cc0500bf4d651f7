// Reading TOML in full, with toml++. Kept in a file of its own: the library
// is large to compile, and the scanner beside it changes more often.
#include <fmt/format.h>

// Formatters are switched off before the include, since only parsing is used here.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "setup/toml_edit.hpp"

namespace toml_edit {

namespace {

// Tables and arrays are converted recursively; strings pass through json::to_utf8.
json::Value to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json::Value out = json::Value::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = to_json(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& v : *a) out.push_back(to_json(v));
    return out;
  }
  if (const auto* v = node.as_string()) return json::to_utf8(v->get());
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  auto date_text = [](const toml::date& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  };
  auto time_text = [](const toml::time& t) {
    // Times always get nine fractional digits, so `07:32:00` becomes `07:32:00.000000000`.
    return fmt::format("{:02}:{:02}:{:02}.{:09}", t.hour, t.minute, t.second, t.nanosecond);
  };
  if (const auto* v = node.as_date()) return date_text(v->get());
  if (const auto* v = node.as_time()) return time_text(v->get());
  if (const auto* v = node.as_date_time()) {
    const toml::date_time& dt = v->get();
    std::string text = date_text(dt.date) + "T" + time_text(dt.time);
    // The offset is appended as signed minutes, so one hour ahead gives `+60m`.
    if (dt.offset) text += fmt::format("{:+}m", dt.offset->minutes);
    return text;
  }
  return nullptr;
}

}  // namespace

// toml::parse throws on bad input, and the catch turns the error into the reader's message.
std::expected<json::Value, std::string> read(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return to_json(table);
  } catch (const toml::parse_error& e) {
    // The error's source begin gives the line and column where parsing stopped.
    const auto& where = e.source().begin;
    return std::unexpected(
        fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
  }
}

}  // namespace toml_edit
