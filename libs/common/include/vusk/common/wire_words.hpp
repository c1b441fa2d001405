#pragma once
// The words of the request/reply protocol: the command words a request's
// App carries and the type words of error replies, with the mapping between
// those type words and ErrorCode both ways. Every program that speaks or
// reads the protocol takes them from here, so a word is spelled once.
// Changing one changes the wire.

#include <array>
#include <optional>
#include <string_view>

#include "vusk/common/error.hpp"

namespace vusk::wire {

// Command words, each with the packet mark in front (split literals: a hex
// escape would swallow a following A-F).
namespace command {
inline constexpr std::string_view kHello = "\xF0\x9F\x96\xA7" "HELLO";
inline constexpr std::string_view kGet = "\xF0\x9F\x96\xA7" "GET";
inline constexpr std::string_view kHeaders = "\xF0\x9F\x96\xA7" "HEADERS";
inline constexpr std::string_view kList = "\xF0\x9F\x96\xA7" "LIST";
inline constexpr std::string_view kTips = "\xF0\x9F\x96\xA7" "TIPS";
inline constexpr std::string_view kStore = "\xF0\x9F\x96\xA7" "STORE";
inline constexpr std::string_view kAdd = "\xF0\x9F\x96\xA7" "ADD";
inline constexpr std::string_view kMembers = "\xF0\x9F\x96\xA7" "MEMBERS";
inline constexpr std::string_view kExchange = "\xF0\x9F\x96\xA7" "EXCHANGE";
inline constexpr std::string_view kWatch = "\xF0\x9F\x96\xA7" "WATCH";
inline constexpr std::string_view kAudit = "\xF0\x9F\x96\xA7" "AUDIT";
inline constexpr std::string_view kDetach = "\xF0\x9F\x96\xA7" "DETACH";
inline constexpr std::string_view kStreamPub = "\xF0\x9F\x96\xA7" "STREAM_PUB";
inline constexpr std::string_view kStreamSub = "\xF0\x9F\x96\xA7" "STREAM_SUB";

// Every command word, in the order a greeting lists them.
inline constexpr std::array<std::string_view, 14> kAll = {
    kHello, kGet,      kHeaders, kList,  kTips,   kStore,     kAdd,
    kMembers, kExchange, kWatch, kAudit, kDetach, kStreamPub, kStreamSub};
}  // namespace command

// Reply words: the first word of a failure reply, "ERROR <type> <detail>"
// for a request that failed, "FATAL <type> <detail>" for a connection or
// stream that ends. Readers match them with the blank that follows.
namespace reply {
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kFatal = "FATAL";
inline constexpr std::string_view kErrorPrefix = "ERROR ";
inline constexpr std::string_view kFatalPrefix = "FATAL ";
}  // namespace reply

// Type words of error replies ("ERROR <type> <detail>").
inline constexpr std::string_view kInvalid = "INVALID";
inline constexpr std::string_view kInvalidIdentity = "INVALID_IDENTITY";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kUnauthorized = "UNAUTHORIZED";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kTooLarge = "TOO_LARGE";
inline constexpr std::string_view kHelloRequired = "HELLO_REQUIRED";
inline constexpr std::string_view kInternal = "INTERNAL";

// Type words that map to no ErrorCode: the audit refusal, and the HTTP
// bridge's fetch failures.
inline constexpr std::string_view kAccessDenied = "ACCESS_DENIED";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kFetch = "FETCH";

struct ErrorWord {
  ErrorCode code;
  std::string_view word;
};

// Each code that has a type word of its own. Unspecified has none: it goes
// out as "INTERNAL".
inline constexpr std::array<ErrorWord, 8> kErrorWords = {{
    {ErrorCode::Invalid, kInvalid},
    {ErrorCode::InvalidIdentity, kInvalidIdentity},
    {ErrorCode::Forbidden, kForbidden},
    {ErrorCode::Unauthorized, kUnauthorized},
    {ErrorCode::NotFound, kNotFound},
    {ErrorCode::TooLarge, kTooLarge},
    {ErrorCode::HelloRequired, kHelloRequired},
    {ErrorCode::Internal, kInternal},
}};

// The type word of `code`; "INTERNAL" for Unspecified.
constexpr std::string_view error_word(ErrorCode code) {
  for (const ErrorWord& entry : kErrorWords) {
    if (entry.code == code) return entry.word;
  }
  return kInternal;
}

// The code of a type word exactly as sent (case matters); nothing for a word
// that is none of them.
constexpr std::optional<ErrorCode> error_code_of(std::string_view word) {
  for (const ErrorWord& entry : kErrorWords) {
    if (entry.word == word) return entry.code;
  }
  return std::nullopt;
}

}  // namespace vusk::wire
