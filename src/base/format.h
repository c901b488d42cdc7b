// Go-style formatting. The system's texts are written with Go's verbs; Sprintf takes
// them as they stand so that a text in the code reads exactly as it is specified.
//
// Verbs: %d (integer), %s and %v (text, integer, bool, or an Error's text), %q (Go's
// double-quoted form, see Quote), %x and %#x (lower-case hex, %#x with "0x"), %w (an
// Error's text; Errorf keeps it as the cause), %0*d (integer zero-padded to a width given
// by the preceding argument), a fixed width such as %02d, and %% for a percent sign.
// A verb that does not fit its argument, or a missing argument, prints Go's
// "%!d(BADTYPE)" / "%!d(MISSING)" markers instead of failing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovix {

class Error;

// One argument of Sprintf. Holds a view: the referenced value must outlive the call.
class FormatArg {
 public:
  enum class Type { kNone, kSigned, kUnsigned, kBool, kText, kError };

  FormatArg(std::nullptr_t) {}  // NOLINT: the "no argument" sentinel
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FormatArg(T value) : type_(Type::kSigned), signed_(value) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FormatArg(T value) : type_(Type::kUnsigned), unsigned_(value) {}  // NOLINT
  FormatArg(bool value) : type_(Type::kBool), unsigned_(value ? 1 : 0) {}  // NOLINT
  FormatArg(std::string_view value) : type_(Type::kText), text_(value) {}  // NOLINT
  FormatArg(const std::string& value) : type_(Type::kText), text_(value) {}  // NOLINT
  FormatArg(const char* value) : type_(Type::kText), text_(value) {}  // NOLINT
  FormatArg(const Error& value) : type_(Type::kError), error_(&value) {}  // NOLINT

  Type type() const { return type_; }
  std::int64_t as_signed() const { return signed_; }
  std::uint64_t as_unsigned() const { return unsigned_; }
  std::string_view as_text() const { return text_; }
  const Error* as_error() const { return error_; }

 private:
  Type type_ = Type::kNone;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::string_view text_;
  const Error* error_ = nullptr;
};

std::string Sprintf(std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return Sprintf(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// The Error that the first %w of `format` consumes, or nullptr.
const Error* FirstWrapped(std::string_view format, std::span<const FormatArg> args);

// Go's strconv.Quote: double-quoted, with Go escapes for control characters, quotes,
// backslashes, invalid UTF-8 bytes (\x..) and non-printable characters (\u/\U).
std::string Quote(std::string_view text);

// A duration shown to people: whole seconds, rounded up, at least 1.
std::int64_t DisplaySeconds(std::int64_t nanoseconds);

}  // namespace tovix
