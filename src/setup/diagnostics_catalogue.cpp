// The troubleshooting catalogue: docs/troubleshooting.json, compiled in.
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "setup/diagnostics.hpp"
#include "troubleshooting_json.inc"

namespace diagnostics {

namespace {

/// Refuses a document in which some object names a member twice.
class RepeatGuard : public json::Handler {
 public:
  // Values and arrays are all accepted unseen: only member names matter to this guard.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool integer(std::int64_t) override { return true; }
  bool unsigned_integer(std::uint64_t) override { return true; }
  bool floating(double) override { return true; }
  bool string(std::string_view) override { return true; }
  // Records k in the set of the innermost open object; insert's second is false when the name is
  // already there, so the read stops with an error naming it. The same name in two different
  // objects is allowed, since each object has its own set.
  bool key(std::string_view k) override {
    if (open_.back().insert(std::string(k)).second) return true;
    error = fmt::format("{} is given twice", k);
    return false;
  }
  // Each object pushes a fresh set and end_object pops it, so open_ follows the nesting; key
  // relies on a start_object having come first.
  bool start_object() override {
    open_.emplace_back();
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array() override { return true; }
  bool end_array() override { return true; }

 private:
  // One set of member names per object still open, the innermost last.
  std::vector<std::set<std::string>> open_;
};

// The text at member key of entry, or an error that names the issue by its 0-based position, e.g.
// "issue 2 has no fix".
std::expected<std::string, std::string> text_member(const json::Value& entry, const char* key,
                                                    std::size_t index) {
  const json::Value* v = json::member(entry, key);
  if (!v) return std::unexpected(fmt::format("issue {} has no {}", index, key));
  const std::string* s = json::string_at(*v);
  if (!s) return std::unexpected(fmt::format("issue {}'s {} isn't a text", index, key));
  return *s;
}

}  // namespace

// A document is read in two passes: first the streaming read with RepeatGuard, which stops at the
// first name repeated within one object, then a full parse for the content; a repeat in any
// object, at any depth, refuses the whole document.
std::expected<std::vector<Issue>, std::string> read_catalogue(std::string_view text) {
  RepeatGuard guard;
  if (auto read = json::read(text, guard); !read) return std::unexpected(read.error());
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* issues = json::member(*doc, "issues");
  // The top level must hold an "issues" array; anything else is refused before any entry is looked
  // at.
  if (!issues || !issues->is_array()) return std::unexpected("no list of issues");
  std::vector<Issue> out;
  for (std::size_t i = 0; i < issues->size(); ++i) {
    const json::Value& entry = (*issues)[i];
    if (!entry.is_object()) return std::unexpected(fmt::format("issue {} isn't an object", i));
    Issue issue;
    // The four text members are all required; the first one missing or not a text ends the whole
    // read.
    for (auto [key, field] : {std::pair{"id", &issue.id}, std::pair{"title", &issue.title},
                              std::pair{"problem", &issue.problem}, std::pair{"fix", &issue.fix}}) {
      auto value = text_member(entry, key, i);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    // "clouds" is optional; when given it must be an object whose every value is a text, kept as
    // pairs in the order items() yields them.
    if (const json::Value* clouds = json::member(entry, "clouds")) {
      if (!clouds->is_object())
        return std::unexpected(fmt::format("issue {}'s clouds isn't an object", i));
      for (const auto& [cloud, fix] : clouds->items()) {
        const std::string* s = json::string_at(fix);
        if (!s) return std::unexpected(fmt::format("issue {}'s {} fix isn't a text", i, cloud));
        issue.clouds.emplace_back(cloud, *s);
      }
    }
    out.push_back(std::move(issue));
  }
  return out;
}

std::vector<Issue> built_in_catalogue(std::string_view text) {
  auto read = read_catalogue(text);
  if (!read) {
    // The document is part of the build: one that doesn't read is a fault of it.
    std::fprintf(stderr, "docs/troubleshooting.json is valid\n");
    std::abort();
  }
  return std::move(*read);
}

// Every caller shares this one vector; a bad document aborts on the first call, not at start-up.
const std::vector<Issue>& catalogue() {
  // A function-local static is made once, whichever thread asks first.
  static const std::vector<Issue> issues =
      built_in_catalogue(std::string_view(troubleshooting_json, troubleshooting_json_size));
  return issues;
}

// A linear search that gives the first entry with the id; the pointer stays valid, since it points
// into the static catalogue.
const Issue* find_issue(std::string_view id) {
  for (const Issue& issue : catalogue())
    if (issue.id == id) return &issue;
  return nullptr;
}

}  // namespace diagnostics
