// Records described once: each member's key, the field it lives in, whether a
// reader must find it, and whether a writer leaves it out when empty. Writers
// of records are generated from the description, as text through
// json::Writer or as a json::Value.
//
// A module describes its records by specialising its own `Layout<R>` template
// with `static constexpr std::tuple members{...}` (in the order the writer
// puts them) and hands that template to write_record and record_value.
// Fields are written by their type: texts; optional values only when they
// hold one; flags; counts; lists of texts; enumerations by their `name`
// (found beside the enumeration); records with a layout, and lists of them,
// as objects; maps of texts as objects of texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json.hpp"
#include "json_writer.hpp"

namespace json {

/// One member of a record: its key, its field, whether a record without it
/// does not read, and whether it is left out when its value is empty (false,
/// zero, no entries; an optional value is always left out when it has none).
template <typename R, typename M>
struct Member {
  std::string_view key;
  M R::*field;
  bool required;
  bool omit_empty = false;
};
/// A member that may be left out.
template <typename R, typename M>
constexpr Member<R, M> member(std::string_view key, M R::*field) { return {key, field, false}; }
/// A member that must come.
template <typename R, typename M>
constexpr Member<R, M> required(std::string_view key, M R::*field) { return {key, field, true}; }
/// A member that may be left out, and is when its value is empty.
template <typename R, typename M>
constexpr Member<R, M> unless_empty(std::string_view key, M R::*field) {
  return {key, field, false, true};
}

namespace layout_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

/// Whether a writer that leaves empty members out leaves out `v`.
template <typename M>
bool empty(const M& v) {
  if constexpr (std::is_same_v<M, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<M>)
    return v == 0;
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;  // enumerations and records are always written
}

/// Calls `f(key, value)` for each member of `r` that is written, in the
/// order of `L<R>::members`: an empty optional, or an empty value marked
/// `unless_empty`, is left out.
template <template <typename> class L, typename R, typename F>
void each_written(const R& r, F&& f) {
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          const auto& v = r.*member.field;
          using M = std::remove_cvref_t<decltype(v)>;
          if constexpr (is_optional<M>::value) {
            if (!v) return;
          } else {
            if (member.omit_empty && layout_detail::empty(v)) return;
          }
          f(member.key, v);
        };
        (one(m), ...);
      },
      L<R>::members);
}

}  // namespace layout_detail

/// Writes `r` as an object of its members, per `L<R>::members`.
template <template <typename> class L, typename R>
void write_record(Writer& w, const R& r);

/// Writes the value `v` of a member (see the top of this file).
template <template <typename> class L, typename M>
void write_field(Writer& w, const M& v) {
  using namespace layout_detail;
  if constexpr (std::is_same_v<M, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.flag(v);
  } else if constexpr (std::is_unsigned_v<M>) {
    w.count(v);
  } else if constexpr (std::is_enum_v<M>) {
    w.text(name(v));
  } else if constexpr (is_optional<M>::value) {
    write_field<L>(w, *v);
  } else if constexpr (is_vector<M>::value) {
    w.open_array();
    for (const auto& x : v) w.item(), write_field<L>(w, x);
    w.close_array();
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    w.open_object();
    for (const auto& [k, x] : v) w.text_at(k, x);
    w.close_object();
  } else {
    write_record<L>(w, v);
  }
}

template <template <typename> class L, typename R>
void write_record(Writer& w, const R& r) {
  w.open_object();
  layout_detail::each_written<L>(r, [&](std::string_view key, const auto& v) {
    w.key(key);
    write_field<L>(w, v);
  });
  w.close_object();
}

/// `r` as an object Value of its members, per `L<R>::members`.
template <template <typename> class L, typename R>
Value record_value(const R& r);

/// The value `v` of a member as a Value (see the top of this file).
template <template <typename> class L, typename M>
Value field_value(const M& v) {
  using namespace layout_detail;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_unsigned_v<M> || std::is_same_v<M, std::vector<std::string>>) {
    return Value(v);
  } else if constexpr (std::is_enum_v<M>) {
    return Value(name(v));
  } else if constexpr (is_optional<M>::value) {
    return field_value<L>(*v);
  } else if constexpr (is_vector<M>::value) {
    Value list = Value::array();
    for (const auto& x : v) list.push_back(field_value<L>(x));
    return list;
  } else {
    return record_value<L>(v);
  }
}

template <template <typename> class L, typename R>
Value record_value(const R& r) {
  Value value = Value::object();
  // The keys of a layout are distinct: put them in without looking.
  auto& members = static_cast<Value::object_t::Container&>(value.get_ref<Value::object_t&>());
  layout_detail::each_written<L>(r, [&](std::string_view key, const auto& v) {
    members.emplace_back(key, field_value<L>(v));
  });
  return value;
}

}  // namespace json
