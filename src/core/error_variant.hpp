#pragma once
// The one error form of every component: a closed set of payload structs held in a variant.
//
//   class ThingError : public corvane_core::ErrorVariant<ThingError, Parse, Missing> {
//    public:
//     using ErrorVariant::ErrorVariant;
//     enum class Kind : std::uint8_t { Parse, Missing };   // variant order
//     std::string message() const;                      // exact display text, by visiting
//     std::string debug() const;                        // variant name and named fields
//   };
//
// A caller reaches a payload only through `get_if<Payload>()` or by visiting `value()`, so no field of
// another kind can be read by mistake.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane_core {

template <class Derived, class... Payloads>
class ErrorVariant {
 public:
  using Value = std::variant<Payloads...>;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Derived>)ErrorVariant(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  const Value& value() const { return value_; }
  std::size_t index() const { return value_.index(); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), value_);
  }

 protected:
  // The derived class's `kind()` reads the index through its own `Kind` enumeration.
  template <typename KindEnum>
  KindEnum kind_as() const {
    return static_cast<KindEnum>(value_.index());
  }

 private:
  Value value_;
};

}  // namespace corvane_core
