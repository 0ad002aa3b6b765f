#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace cvn::kit {

using Json = nlohmann::ordered_json;

// One operation bound to the page: takes the call's argument list, answers a JSON reply or an
// error text that rejects the page's promise.
struct Method {
  std::string name;
  std::function<Result<Json>(const Json& args)> call;
};

// How a parameter or result type crosses the bridge. Specialise for the types of the bound
// operations: static Result<T> Decode(const Json&) and static Json Encode(const T&).
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Result<std::string> Decode(const Json& j) {
    if (!j.is_string()) return Error("expected a string, got " + std::string(j.type_name()));
    return j.get<std::string>();
  }
  static Json Encode(const std::string& s) { return s; }
};

namespace detail {

template <class R, class... A, std::size_t... I>
Result<Json> CallDecoded(const std::string& name, const std::function<R(A...)>& fn,
                         const Json& args, std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<A>>...> decoded;
  std::optional<Error> failure;
  auto decode_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (failure) return;
    using T = std::decay_t<std::tuple_element_t<K, std::tuple<A...>>>;
    auto r = Codec<T>::Decode(args[K]);
    if (!r) {
      failure = Error(name + ": argument " + std::to_string(K + 1) + ": " + r.error().message());
      return;
    }
    std::get<K>(decoded).emplace(std::move(r).value());
  };
  (decode_one(std::integral_constant<std::size_t, I>{}), ...);
  (void)decode_one;  // unused for operations without parameters
  if (failure) return *failure;
  return Codec<std::decay_t<R>>::Encode(fn(std::move(*std::get<I>(decoded))...));
}

}  // namespace detail

// Binds fn under name: the page's argument list is checked for its length and each item decoded
// into fn's parameter type before fn runs, so a call that cannot be read never reaches fn.
template <class R, class... A>
Method Bind(std::string name, std::function<R(A...)> fn) {
  Method m;
  m.name = name;
  m.call = [name = std::move(name), fn = std::move(fn)](const Json& args) -> Result<Json> {
    if (!args.is_array()) return Error(name + ": the arguments are not a list");
    if (args.size() != sizeof...(A)) {
      return Error(name + ": takes " + std::to_string(sizeof...(A)) + " argument(s), got " +
                   std::to_string(args.size()));
    }
    return detail::CallDecoded(name, fn, args, std::index_sequence_for<A...>{});
  };
  return m;
}

}  // namespace cvn::kit
