#pragma once
// Failures travel as values: a full text for the operator and the innermost
// cause (the system's message or the reason of a failed check), which callers
// compare against fixed cause texts.
#include <string>
#include <utility>
#include <variant>

namespace dovecote::core {

struct Failure {
  std::string text;
  std::string cause;

  static Failure Of(std::string text) {
    Failure f{text, text};
    return f;
  }
  // The same failure with more context in front: "listen tcp" + ": " + text.
  Failure Wrapped(std::string_view context) const {
    std::string t(context);
    t += ": ";
    t += text;
    return Failure{std::move(t), cause};
  }
};

// The system's message for an error number, in lower case as Linux words it
// ("address already in use"); "errno N" for a number without a text.
std::string SystemMessage(int err);

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace dovecote::core
