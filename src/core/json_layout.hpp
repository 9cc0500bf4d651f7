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
//
// Records are read back by the same description (read_record) from a reader
// of typed values (`In`, which says what it needs below): enumerations by
// `L<E>::from`, errors naming a member by the record's `prefix` and its key.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"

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

// ---- Reading -----------------------------------------------------------------
//
// `In` reads typed values off a JSON text front to back, naming the value in
// its errors by a Label: text(std::string&, what), flag(bool&, what),
// count(std::uint64_t&, what), name(E&, from, what), take_null(),
// object(what, f(key)), array(what, f()), skip() and fail(what, problem), each
// returning whether it read (fail always false); the first error is kept.

/// The name of a value in errors: a prefix and a key, read as one text.
struct Label {
  std::string_view prefix, key;
  Label(std::string_view k) : key(k) {}
  Label(const char* k) : key(k) {}
  constexpr Label(std::string_view p, std::string_view k) : prefix(p), key(k) {}
};

/// Reads an object with the fixed keys `keys`: `field(i)` reads the value of
/// key i; other keys are skipped; a key given twice is an error; every key
/// whose bit is set in `required` must be present.
template <typename In, std::size_t N, typename F>
bool read_object(In& in, Label what, const std::array<std::string_view, N>& keys,
                 std::uint64_t required, F&& field) {
  static_assert(N <= 64);
  std::uint64_t seen = 0;
  std::size_t expected = 0;  // writers give the keys in order: try the next one first
  bool ok = in.object(what, [&](std::string_view key) {
    std::size_t i = expected;
    if (i >= N || keys[i] != key) {
      i = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
      if (i == N) {
        in.skip();
        return true;
      }
    }
    expected = i + 1;
    std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return in.fail(what, fmt::format("key {:?} given twice", key));
    seen |= bit;
    return field(i);
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < N; ++i)
    if ((required & ~seen) >> i & 1) return in.fail(what, fmt::format("no key {:?}", keys[i]));
  return true;
}

/// Reads `r` from an object of its members, per `L<R>::members`, into a
/// record as a default one holds it: absent members keep their defaults.
template <template <typename> class L, typename In, typename R>
bool read_record(In& in, R& r);

/// Reads the value `v` of a member, named `what` in errors.
template <template <typename> class L, typename In, typename M>
bool read_field(In& in, M& v, Label what) {
  using namespace layout_detail;
  if constexpr (std::is_same_v<M, std::string>) {
    return in.text(v, what);
  } else if constexpr (std::is_same_v<M, bool>) {
    return in.flag(v, what);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return in.count(v, what);
  } else if constexpr (std::is_enum_v<M>) {
    return in.name(v, L<M>::from, what);
  } else if constexpr (is_optional<M>::value) {
    if (in.take_null()) return v.reset(), true;
    return read_field<L>(in, v.emplace(), what);
  } else if constexpr (is_vector<M>::value) {
    v.clear();
    return in.array(what, [&] { return read_field<L>(in, v.emplace_back(), what); });
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    v.clear();
    // A key given twice keeps its later value.
    return in.object(what, [&](std::string_view k) { return in.text(v[std::string(k)], what); });
  } else {
    return read_record<L>(in, v);
  }
}

namespace layout_detail {

/// The keys of a layout's members, in order.
template <typename Members, std::size_t... I>
constexpr auto keys_of(const Members& members, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(members).key...};
}

/// The mask of a layout's required members.
template <typename Members, std::size_t... I>
constexpr std::uint64_t required_of(const Members& members, std::index_sequence<I...>) {
  return ((std::uint64_t{std::get<I>(members).required} << I) | ... | 0);
}

}  // namespace layout_detail

template <template <typename> class L, typename In, typename R>
bool read_record(In& in, R& r) {
  using Members = std::remove_cv_t<decltype(L<R>::members)>;
  constexpr auto indices = std::make_index_sequence<std::tuple_size_v<Members>>{};
  static constexpr auto keys = layout_detail::keys_of(L<R>::members, indices);
  static constexpr std::uint64_t required = layout_detail::required_of(L<R>::members, indices);
  return read_object(in, L<R>::name, keys, required, [&](std::size_t i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      auto one = [&](const auto& member) {
        ok = read_field<L>(in, r.*member.field, Label(L<R>::prefix, member.key));
        return true;
      };
      ((i == I && one(std::get<I>(L<R>::members))) || ...);
      return ok;
    }(indices);
  });
}

}  // namespace json
