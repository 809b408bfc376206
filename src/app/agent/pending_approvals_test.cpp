/*
 * Checks the PendingApprovals table through its public calls only: which request each key names,
 * how a take or an owner's expiry removes every key of a request at once, how a refiled request
 * keeps its age, and how settled IDs cannot be filed again.
 */
#include "app/agent/pending_approvals.h"

#include <gtest/gtest.h>

#include "agentchat/tools/approval.h"

namespace kolu::app {
namespace {

using ApprovalKeys = std::map<std::string, std::string>;

agentchat::ApprovalRequest Req(std::string id, std::string tool_id, std::string tool) {
  agentchat::ApprovalRequest r;
  r.ID = std::move(id);
  r.ToolID = std::move(tool_id);
  r.ToolName = std::move(tool);
  return r;
}

TEST(PendingApprovals, EveryKeyOfARequestAndTheNewestUnderLast) {
  PendingApprovals table;
  table.Record(Req("appr-1", "call-1", "write_file"), "tab-a");
  table.Record(Req("appr-2", "call-2", "run_command"), "tab-a");
  // An entry with no request ID leaves no trace in Keys, even though its tool-call ID and tool
  // name are set.
  table.Record(Req("", "call-x", "edit_file"));  // no ID: nothing to answer
  EXPECT_EQ(table.Keys(), (ApprovalKeys{{"appr-1", "appr-1"},
                                        {"call-1", "appr-1"},
                                        {"write_file", "appr-1"},
                                        {"appr-2", "appr-2"},
                                        {"call-2", "appr-2"},
                                        {"run_command", "appr-2"},
                                        {"__last__", "appr-2"}}));

  // call-2 is not a request ID, so the second pass matches it as a tool-call ID.
  EXPECT_EQ(table.Take("call-2"), "appr-2") << "a tool-call ID answers its request";
  EXPECT_EQ(
      table.Keys(),
      (ApprovalKeys{{"appr-1", "appr-1"}, {"call-1", "appr-1"}, {"write_file", "appr-1"}, {"__last__", "appr-1"}}))
      << "the answered request leaves under all its keys; __last__ falls back";
  EXPECT_EQ(table.Take("call-2"), "") << "a second answer finds nothing";
  // Only appr-1 remains, so "__last__" names it.
  EXPECT_EQ(table.Take("__last__"), "appr-1");
  EXPECT_FALSE(table.HasPending());
  EXPECT_EQ(table.Lookup("__last__"), "");
}

TEST(PendingApprovals, AToolNameNamesItsNewestWaitingCall) {
  PendingApprovals table;
  table.Record(Req("a", "c-a", "write_file"));
  table.Record(Req("b", "c-b", "write_file"));
  // Both requests use the tool write_file; the name resolves to the newer one, b.
  EXPECT_EQ(table.Lookup("write_file"), "b");
  EXPECT_EQ(table.Take("b"), "b");
  EXPECT_EQ(table.Lookup("write_file"), "a") << "the older call of the tool still waits";
}

TEST(PendingApprovals, ShowingARequestAgainKeepsItsAge) {
  PendingApprovals table;
  table.Record(Req("a", "c-a", "write_file"));
  table.Record(Req("b", "c-b", "run_command"));
  // Refiling a keeps its place behind b, so "__last__" still names b and no second entry is added.
  table.Record(Req("a", "c-a", "write_file"));  // the next snapshot of the same wait
  EXPECT_EQ(table.Lookup("__last__"), "b");
  EXPECT_EQ(table.size(), 2u);
}

TEST(PendingApprovals, TheRequestsOfAnEndedTurnExpire) {
  PendingApprovals table;
  table.Record(Req("a1", "c1", "write_file"), "tab-a");
  table.Record(Req("b1", "c2", "run_command"), "tab-b");
  table.Record(Req("a2", "c3", "edit_file"), "tab-a");
  // a1 and a2 belong to tab-a and both expire; b1 of tab-b stays and becomes "__last__".
  EXPECT_EQ(table.DropOwner("tab-a"), 2u);
  EXPECT_EQ(table.Keys(), (ApprovalKeys{{"b1", "b1"}, {"c2", "b1"}, {"run_command", "b1"}, {"__last__", "b1"}}));
  EXPECT_EQ(table.DropOwner(""), 0u);
}

TEST(PendingApprovals, ALateSnapshotDoesNotFileASettledRequestAgain) {
  PendingApprovals table;
  table.Record(Req("a", "c-a", "write_file"), "tab-a");
  table.Record(Req("b", "c-b", "run_command"), "tab-b");
  EXPECT_EQ(table.Take("a"), "a");
  EXPECT_EQ(table.DropOwner("tab-b"), 1u);
  // a was taken and b expired, so both IDs are settled and these late Records are ignored, while
  // Knows still reports a.
  table.Record(Req("a", "c-a", "write_file"));  // a snapshot made before the answer
  table.Record(Req("b", "c-b", "run_command"));
  EXPECT_FALSE(table.HasPending());
  EXPECT_TRUE(table.Knows("a"));
  EXPECT_FALSE(table.Knows("z"));
}

TEST(PendingApprovals, UnknownAndEmptyKeysNameNothing) {
  PendingApprovals table;
  EXPECT_EQ(table.Take("__last__"), "");
  // With an empty tool-call ID, Keys lists only the request ID, the tool name and "__last__".
  table.Record(Req("a", "", "write_file"));
  EXPECT_EQ(table.Lookup(""), "");
  EXPECT_EQ(table.Take("nope"), "");
  EXPECT_EQ(table.Keys(), (ApprovalKeys{{"a", "a"}, {"write_file", "a"}, {"__last__", "a"}}));
}

}  // namespace
}  // namespace kolu::app
