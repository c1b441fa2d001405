#pragma once
// The signed status replies of the commands that write their own replies
// (EXCHANGE, STREAM_PUB): a Seal in normal form by the repository's ring0
// default key, Group "repo", App the command word, Location "<repo
// name>/0", TAI now, no extra headers.
//
// Failures in check order: "NOT_FOUND ring0 keys" (no repository key), the
// Seal writer's message, "INTERNAL repo key mismatch" (the built Seal names
// another signer).

#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::commands {

Result<std::string> seal_repo_reply(repository::Repository& repo, std::string_view app,
                                    std::string_view data);

}  // namespace vusk::vuskd::commands
