/*
 * Checks audit_filter_selects against one audit line per command, all sharing the name @alice and
 * the coordinate //a/b/c. For each case the selected commands, joined by single blanks in
 * kCommands order, are compared with the expectation.
 */
#include "vusk/vuskd/repository/events/audit_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vusk::vuskd::repository::events {
namespace {

struct FilterCase {
  std::string name;
  std::string filter;
  std::string selected;  // the commands whose line the filter selects, in kCommands order
};

const std::vector<std::string> kCommands = {"GET",    "LIST",  "TIPS", "STORE",
                                            "DETACH", "WATCH", "AUDIT"};

TEST(AuditFilter, SelectsLinesByCommand) {
  // ALL is an exact keyword that leaves out LIST and TIPS. Any other filter is a comma list of
  // trimmed items that must include the command mark. An item may extend into the name as long as
  // the bytes agree, and an empty item, from an empty filter or a trailing comma, selects every
  // line.
  const std::vector<FilterCase> cases = {
      {"ALL leaves out LIST and TIPS", "ALL", "GET STORE DETACH WATCH AUDIT"},
      {"two marked words, comma and blank", "🖧LIST, 🖧TIPS", "LIST TIPS"},
      {"a word without its mark", "LIST", ""},
      {"empty selects every line", "", "GET LIST TIPS STORE DETACH WATCH AUDIT"},
      {"a trailing comma selects every line", "🖧GET,", "GET LIST TIPS STORE DETACH WATCH AUDIT"},
      {"items are trimmed", "  🖧STORE\t,🖧GET  ", "GET STORE"},
      {"ALL is exact", "all", ""},
      {"ALL with blanks is an item list", " ALL", ""},
      {"an item may reach into the name", "🖧GET|@al", "GET"},
      {"an item reaching past the name", "🖧GET|@bo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string selected;
    for (const auto& command : kCommands) {
      // Every line starts with a bar, then the marked command, the name and the coordinate, each
      // separated by bars.
      const std::string line = "|🖧" + command + "|@alice|//a/b/c";
      if (audit_filter_selects(c.filter, line)) selected += (selected.empty() ? "" : " ") + command;
    }
    EXPECT_EQ(selected, c.selected);
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository::events
