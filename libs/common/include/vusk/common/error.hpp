#pragma once
// Error: a message plus the chain of context added while it travelled up.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vusk {

class Error {
 public:
  Error() : chain_{std::string()} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The outermost message: what the error says where it is looked at.
  const std::string& message() const { return chain_.back(); }

  // The innermost message: where the error began.
  const std::string& root_cause() const { return chain_.front(); }

  // Messages from the outermost to the innermost.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // Wraps the error in one more message, which becomes the outermost.
  Error& add_context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }
  Error&& add_context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }

  // True when any message of the chain contains `needle`.
  bool mentions(std::string_view needle) const;

  // All messages joined by ": ", outermost first.
  std::string full() const;

 private:
  std::vector<std::string> chain_;  // innermost first, so adding context is a push_back
};

}  // namespace vusk
